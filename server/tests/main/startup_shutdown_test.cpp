// The real server binary from start to stop: the order of start-up, the health
// reply, the three shutdown triggers and the forced exit, and the endings that
// tell the app why a second server could not start. Each server runs as a child
// process in a temporary folder with a clean environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "main/server_home.h"
#include "support/build_paths.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/ws_client.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace server_testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(StartupShutdown, AFullStartLogsInOrderAndAnswersHealth) {
  ServerHome home;
  Server server(home.env(), home.dir / "server.log");
  ASSERT_TRUE(server.wait_for_log("opening 0 repo\\(s\\)")) << server.log();
  ASSERT_TRUE(server.wait_for_log(" INFO git \\d+\\.\\d+\\n")) << server.log();
  const auto port = server.port();
  ASSERT_NE(port, 0) << server.log();
  const std::string log = server.log();
  const std::string listening = "listening on http://127\\.0\\.0\\.1:" + std::to_string(port);
  const std::vector<std::string> in_order = {
      "starting Quillmere 2\\.0\\.0", "applied schema migration v1\\b",
      "applied schema migration v16\\b", listening, "opening 0 repo\\(s\\)"};
  std::size_t last = 0;
  for (const auto& p : in_order) {
    const auto at = position(log, p);
    ASSERT_NE(at, std::string::npos) << p << "\n" << log;
    EXPECT_GE(at, last) << p << " is out of order\n" << log;
    last = at;
  }

  // --health against it, with the same address.
  auto env = home.env(port);
  std::string command = "env -i";
  for (const auto& e : env) command += " " + testing::shell_quote(e);
  auto probe = testing::run_shell(command + " " + qm::testing::server_binary() + " --health");
  EXPECT_EQ(probe.exit_code, 0) << probe.out;

  const testing::HttpReply reply = get(port, "/api/health");
  ASSERT_EQ(reply.version + " " + std::to_string(reply.status), "HTTP/1.1 200") << reply.body;
  auto body = nlohmann::ordered_json::parse(reply.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"blocking_inflight", "code_root", "degraded", "ok",
                                            "oldest_command_secs", "pid", "ready", "repo_states",
                                            "repos", "repos_unavailable", "runtime", "schema",
                                            "started_at", "version"}));
  EXPECT_EQ(body["schema"], 16);
  EXPECT_EQ(body["ready"], true);
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["runtime"], "native");
  EXPECT_EQ(body["pid"], server.pid());
  EXPECT_EQ(body["code_root"], (home.dir / "code").string());
  EXPECT_EQ(body["degraded"], nlohmann::ordered_json::array());

  ::kill(server.pid(), SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0);
}

// Both signals end the server promptly and with status 0, also while a
// keep-alive connection sits idle.
TEST(StartupShutdown, SigtermAndSigintStopWithStatusZeroDespiteAnIdleConnection) {
  for (int sig : {SIGTERM, SIGINT}) {
    ServerHome home;
    Server server(home.env(), home.dir / "server.log");
    ASSERT_TRUE(server.wait_for_log("opening 0 repo\\(s\\)")) << server.log();
    testing::HttpConnection idle(server.port());
    idle.send(testing::request_text("GET", "/api/health"));
    ASSERT_EQ(idle.read_reply().status, 200);
    const auto sent = Clock::now();
    ::kill(server.pid(), sig);
    EXPECT_EQ(server.wait_exit(), 0) << strsignal(sig);
    // The forced exit would also end it with 0, but four seconds after the
    // signal: a stop that leaves half a second to spare was not forced.
    EXPECT_LT(Clock::now() - sent, 3500ms) << strsignal(sig) << ": not well under the forced exit";
    EXPECT_NE(server.log().find(" INFO shutting down"), std::string::npos) << server.log();
    idle.close();
  }
}

// A page's WebSocket is not a connection the stop waits for: with one open
// beside an idle keep-alive connection, SIGTERM still ends the server at once.
TEST(StartupShutdown, SigtermStopsPromptlyWithAWebSocketOpen) {
  ServerHome home;
  Server server(home.env(), home.dir / "server.log");
  ASSERT_TRUE(server.wait_for_log("opening 0 repo\\(s\\)")) << server.log();
  testing::WsClient page(server.port());
  ASSERT_TRUE(page.connected());
  testing::HttpConnection idle(server.port());
  idle.send(testing::request_text("GET", "/api/health"));
  ASSERT_EQ(idle.read_reply().status, 200);
  const auto sent = Clock::now();
  ::kill(server.pid(), SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0);
  EXPECT_LT(Clock::now() - sent, 3500ms) << "not well under the forced exit";
  EXPECT_NE(server.log().find(" INFO shutting down"), std::string::npos) << server.log();
  EXPECT_TRUE(page.ended()) << "the page's socket ends with the process";
  idle.close();
}

TEST(StartupShutdown, AParentIdThatIsNotTheParentStopsTheServer) {
  ServerHome home;
  auto env = home.env();
  env.push_back("VELDMARK_PARENT_PID=4294967295");
  Server server(env, home.dir / "server.log");
  EXPECT_EQ(server.wait_exit(), 0) << server.log();
  EXPECT_NE(server.log().find(" WARN the app that started this server has exited"),
            std::string::npos)
      << server.log();
  EXPECT_NE(server.log().find("listening on"), std::string::npos) << "it stopped only once serving";
}

// A shell starts the server with its own id as the parent and then exits; we
// take the orphan in (child subreaper) so that its end can be waited for. The
// server looks once a second; the bound below leaves a loaded machine room and
// still tells a server that noticed from one that never looks again.
TEST(StartupShutdown, AServerWhoseShellExitsStopsWithinAboutASecond) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ServerHome home;
  const auto pid_file = home.dir / "server.pid";
  const auto log_file = home.dir / "server.log";
  std::string script = "VELDMARK_PARENT_PID=$$; export VELDMARK_PARENT_PID; ";
  script += testing::shell_quote(qm::testing::server_binary()) + " >" +
            testing::shell_quote(log_file.string()) + " 2>&1 </dev/null & echo $! >" +
            testing::shell_quote(pid_file.string()) + "; while ! grep -q 'opening 0 repo' " +
            testing::shell_quote(log_file.string()) + "; do sleep 0.05; done";
  auto env = home.env();
  std::string command = "env -i";
  for (const auto& e : env) command += " " + testing::shell_quote(e);
  command += " /bin/sh -c " + testing::shell_quote(script);
  auto shell = testing::run_shell("timeout 60 " + command);
  ASSERT_EQ(shell.exit_code, 0) << shell.out;
  const auto shell_gone = Clock::now();
  const pid_t pid = std::stoi(testing::read_file(pid_file));
  std::optional<int> status;
  testing::eventually([&] {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) != pid) return false;
    status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return true;
  });
  const auto took = Clock::now() - shell_gone;
  if (!status) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, 10s);
  EXPECT_NE(testing::read_file(log_file).find("the app that started this server has exited"),
            std::string::npos);
}

TEST(StartupShutdown, ASecondServerOnTheSameDatabaseEndsWithFiveAndTheFirstKeepsServing) {
  ServerHome home;
  Server first(home.env(), home.dir / "first.log");
  ASSERT_TRUE(first.wait_for_log("opening 0 repo\\(s\\)")) << first.log();
  Server second(home.env(), home.dir / "second.log");
  EXPECT_EQ(second.wait_exit(), 5) << second.log();
  EXPECT_EQ(second.log().find("listening on"), std::string::npos) << second.log();
  // A live server does not let go: the second one asked again for a while,
  // said so, then gave up.
  EXPECT_LT(position(second.log(),
                     "WARN the database lock is held by another process; "
                     "waiting up to 2000 ms for it to be let go"),
            position(second.log(), "ERROR another Quillmere server is already using"))
      << second.log();
  EXPECT_EQ(get(first.port(), "/api/health").status, 200);
  ::kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0);
}

// An upload cut short by a kill leaves its temporary file; the next start
// removes such files when they are older than the start, and nothing else.
TEST(StartupShutdown, AStartRemovesOnlyTheTemporaryUploadFilesOfAnEarlierRun) {
  ServerHome home;
  const fs::path artifacts = home.dir / "data/artifacts";
  fs::create_directories(artifacts);
  const std::string hex = "0123456789abcdef0123456789abcdef";
  const fs::path elsewhere = home.dir / "elsewhere.tmp";
  testing::write_file(elsewhere, "not the server's");
  struct Case {
    std::string name;
    std::string kind;  // "file", "folder", "link"
    std::string age;   // for touch -d
    bool removed;
  };
  const std::vector<Case> cases = {
      {"." + hex + ".tmp", "file", "-1 hour", true},
      {".fedcba9876543210fedcba9876543210.tmp", "file", "-2 days", true},
      // Newer than the start (as an upload of this run would be): kept.
      {".1111111111111111111111111111111a.tmp", "file", "+1 hour", false},
      // Not the server's own names.
      {".0123456789ABCDEF0123456789ABCDEF.tmp", "file", "-1 hour", false},
      {"." + hex.substr(1) + ".tmp", "file", "-1 hour", false},
      {hex + ".tmp", "file", "-1 hour", false},
      {"." + hex + ".tmp.png", "file", "-1 hour", false},
      {hex + ".png", "file", "-1 hour", false},
      // The right name, but not a regular file.
      {".22222222222222222222222222222222.tmp", "folder", "-1 hour", false},
      {".33333333333333333333333333333333.tmp", "link", "-1 hour", false},
  };
  for (const auto& c : cases) {
    const fs::path path = artifacts / c.name;
    if (c.kind == "file") testing::write_file(path, std::string(100, 'x'));
    if (c.kind == "folder") fs::create_directory(path);
    if (c.kind == "link") fs::create_symlink(elsewhere, path);
    testing::run_shell_ok("touch -h -d " + testing::shell_quote(c.age) + " " +
                          testing::shell_quote(path.string()));
  }
  Server server(home.env(), home.dir / "server.log");
  ASSERT_TRUE(server.wait_for_log("opening 0 repo\\(s\\)")) << server.log();
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(fs::symlink_status(artifacts / c.name)), !c.removed) << c.name;
  }
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_NE(server.log().find("removed unfinished uploads left by an earlier run files=2 "
                              "bytes=200"),
            std::string::npos)
      << server.log();
  // Serving (and so stopping on SIGTERM) only once health answers.
  EXPECT_EQ(get(server.port(), "/api/health").status, 200);
  ::kill(server.pid(), SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0);
}

TEST(StartupShutdown, ASecondServerOnTheSamePortMigratesItsOwnDatabaseThenEndsWithThree) {
  ServerHome home;
  Server first(home.env(), home.dir / "first.log");
  ASSERT_TRUE(first.wait_for_log("opening 0 repo\\(s\\)")) << first.log();
  const auto port = first.port();
  ASSERT_NE(port, 0) << first.log();
  Server second(home.env(port, "other"), home.dir / "second.log");
  EXPECT_EQ(second.wait_exit(), 3) << second.log();
  const auto log = second.log();
  EXPECT_NE(position(log, "applied schema migration v16"), std::string::npos) << log;
  EXPECT_NE(log.find(" ERROR 127.0.0.1:" + std::to_string(port) +
                     " is already in use — is another Quillmere running?"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Error: "), std::string::npos) << log;
  EXPECT_EQ(get(port, "/api/health").status, 200);
  ::kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0);
}

// Start-up failures without a status of their own end with 1 and one "Error: "
// report in the server's own words: the step that failed, then the reason, a
// system's reason as "(os error N)", never a library's rendering with its
// source file.
TEST(StartupShutdown, StartupFailuresSayWhyInTheServersOwnWords) {
  ServerHome home;
  testing::write_file(home.dir / "a-file", "");
  // A main database that claims the current schema but lacks its tables.
  const auto hollow_db = [&](const std::string& folder, const std::string& sql) {
    fs::create_directories(home.dir / folder);
    testing::run_shell_ok(std::string(qm::testing::sqlite_shell()) + " " +
                          testing::shell_quote((home.dir / folder / "veld-mark.db").string()) +
                          " " + testing::shell_quote("PRAGMA user_version = 16; " + sql));
  };
  hollow_db("no-source", "");
  hollow_db("no-repo",
            "CREATE TABLE source(id INTEGER PRIMARY KEY, root, label, status, stale, last_error);");
  // Opening a FIFO waits for its other end: these must be refused, not hang.
  const auto not_a_file = [&](const std::string& folder, const std::string& name, bool fifo) {
    fs::create_directories(home.dir / folder);
    const fs::path at = home.dir / folder / name;
    if (fifo) {
      EXPECT_EQ(::mkfifo(at.c_str(), 0600), 0) << at;
    } else {
      fs::create_directory(at);
    }
    return "Error: cannot open " + at.string() + ": it is " + (fifo ? "a FIFO" : "a folder") +
           ", not a regular file\n";
  };

  struct Case {
    const char* name;
    std::string db_folder;
    std::vector<std::string> env;
    std::string error;
  };
  const Case cases[] = {
      {"an address this machine does not have",
       "bind",
       {"VELDMARK_BIND=192.0.2.1:8788"},
       "Error: could not bind 192.0.2.1:8788: Cannot assign requested address (os error " +
           std::to_string(EADDRNOTAVAIL) + ")\n"},
      {"an artifacts folder below a file",
       "artifacts",
       {"VELDMARK_ARTIFACTS_DIR=" + (home.dir / "a-file/artifacts").string()},
       "Error: cannot create " + (home.dir / "a-file/artifacts").string() +
           ": Not a directory (os error " + std::to_string(ENOTDIR) + ")\n"},
      {"the local source row cannot be written",
       "no-source",
       {},
       "Error: could not update the local source\n\nCaused by:\n    no such table: source\n"},
      {"the active repositories cannot be read",
       "no-repo",
       {},
       "Error: could not read the active repositories\n\nCaused by:\n    no such table: repo\n"},
      {"a FIFO at the lock file", "fifo-lock", {}, not_a_file("fifo-lock", "veld-mark.db.lock", true)},
      {"a FIFO at the main database", "fifo-db", {}, not_a_file("fifo-db", "veld-mark.db", true)},
      {"a FIFO at the main database's log", "fifo-wal", {},
       not_a_file("fifo-wal", "veld-mark.db-wal", true)},
      {"a FIFO at the index database", "fifo-index", {}, not_a_file("fifo-index", "index.db", true)},
      {"a folder at the index database's journal", "folder-index", {},
       not_a_file("folder-index", "index.db-journal", false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = home.env(0, c.db_folder);
    for (const auto& assignment : c.env) {
      const auto name = assignment.substr(0, assignment.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
      env.push_back(assignment);
    }
    Server server(env, home.dir / (c.db_folder + ".log"));
    EXPECT_EQ(server.wait_exit(), 1);
    const std::string log = server.log();
    EXPECT_NE(log.find(c.error), std::string::npos) << log;
    EXPECT_EQ(log.find("Error: "), log.rfind("Error: ")) << "one report\n" << log;
    for (const char* leak : {".hpp", ".ipp", "/usr/include", "boost", "[system:"}) {
      EXPECT_EQ(log.find(leak), std::string::npos) << leak << "\n" << log;
    }
  }
}

}  // namespace
}  // namespace qm

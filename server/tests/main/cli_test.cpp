// End-to-end tests of the server's command line and first start-up steps: the
// real binary (server_binary()) run as a child process in a clean environment
// with a temporary HOME, and fake listeners on 127.0.0.1 port 0 for --health.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/build_paths.h"
#include "support/free_port.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace qm {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The server as a child process: its own process group, stdin from /dev/null,
// stdout and stderr into files. Killed (with its group) if still running at the end.
class ServerProcess {
 public:
  ServerProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                const fs::path& dir, const std::string& program = qm::testing::server_binary())
      : out_(dir / "stdout.txt"), err_(dir / "stderr.txt") {
    // Opened (and emptied) here, so nothing of an earlier run can be read.
    const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    started_ = Clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0), ::dup2(out, 1), ::dup2(err, 2);
      ::chdir(dir.c_str());
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out);
    ::close(err);
  }
  ~ServerProcess() {
    if (!exited_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Waits for the exit; the exit status, 128 + signal when killed, -1 on time-out.
  int wait(std::chrono::milliseconds limit = testing::kPatience) {
    return testing::eventually([&] { return reaped(); }, limit) ? status_ : -1;
  }

  // Waits until standard output holds `needle`, or the process has ended.
  bool wait_for_stdout(const std::string& needle,
                       std::chrono::milliseconds limit = testing::kPatience) {
    testing::eventually([&] { return stdout_text().find(needle) != std::string::npos || reaped(); },
                        limit);
    return stdout_text().find(needle) != std::string::npos;
  }

  pid_t pid() const { return pid_; }

  std::string stdout_text() const { return read(out_); }
  std::string stderr_text() const { return read(err_); }
  std::chrono::duration<double> elapsed() const { return elapsed_; }

 private:
  // True once the process has ended (and was waited for).
  bool reaped() {
    int status = 0;
    if (!exited_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      elapsed_ = Clock::now() - started_;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return exited_;
  }

  static std::string read(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) ? testing::read_file(p) : std::string();
  }
  fs::path out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  Clock::time_point started_;
  std::chrono::duration<double> elapsed_{};
};

// A TCP listener on 127.0.0.1 port 0. With a responder, each accepted
// connection's request (read up to the blank line) is handed to it and its
// answer written back before closing; without one, connections are never accepted.
class FakeListener {
 public:
  using Responder = std::function<std::string(const std::string& request)>;
  // `repeat`: the reply is sent again and again until the client hangs up.
  explicit FakeListener(Responder responder = nullptr, bool repeat = false)
      : responder_(std::move(responder)), repeat_(repeat) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (responder_) thread_ = std::thread([this] { serve(); });
  }
  ~FakeListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string last_request() {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      std::string request;
      char buf[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd c{conn, POLLIN, 0};
        if (::poll(&c, 1, 2000) <= 0) break;
        ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        request_ = request;
      }
      const std::string reply = responder_(request);
      do {
        if (::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
      } while (repeat_ && !stop_);
      ::close(conn);
    }
  }
  Responder responder_;
  bool repeat_ = false;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string request_;
};

class Cli : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(home()); }
  fs::path home() const { return tmp_ / "home"; }
  // A clean environment: no VELDMARK_* from the machine, databases in the temp
  // folder and port 0, so later start-up steps never touch real files or ports.
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> e{"PATH=/usr/bin:/bin", "HOME=" + home().native(),
                               "VELDMARK_DB_PATH=" + (tmp_ / "data/veld-mark.db").native(),
                               "VELDMARK_INDEX_DB_PATH=" + (tmp_ / "data/index.db").native(),
                               "VELDMARK_BIND=127.0.0.1:0"};
    std::ranges::move(testing::sanitizer_environment(), std::back_inserter(e));
    for (auto& x : extra) {
      const auto name = x.substr(0, x.find('=') + 1);
      std::erase_if(e, [&](const std::string& v) { return v.starts_with(name); });
      e.push_back(std::move(x));
    }
    return e;
  }
  std::vector<std::string> env_without(const std::string& name,
                                       std::vector<std::string> extra = {}) const {
    auto e = env(std::move(extra));
    std::erase_if(e, [&](const std::string& v) { return v.starts_with(name + "="); });
    return e;
  }
  testing::TempDir tmp_;
};

TEST_F(Cli, VersionPrintsExactlyTheVersionLine) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"-V"}, {"serve", "-V", "extra"}, {"--version", "-V"}}) {
    // A malformed bind proves that no configuration is read.
    ServerProcess p(args, env({"VELDMARK_BIND=localhost:1", "VELDMARK_LOG=trace"}), tmp_.path());
    EXPECT_EQ(p.wait(), 0) << args.front();
    EXPECT_EQ(p.stdout_text(), "Quillmere 2.0.0\n");
    EXPECT_EQ(p.stderr_text(), "");
  }
  EXPECT_FALSE(fs::exists(tmp_ / "data"));
}

TEST_F(Cli, OtherSpellingsAreIgnoredAndTheServerStarts) {
  // The server goes on to read its configuration, where this bind stops it.
  for (const char* arg : {"--Version", "-v", "--version=1", "--health=1", "version", "-H"}) {
    ServerProcess p({arg}, env({"VELDMARK_BIND=localhost:8788"}), tmp_.path());
    EXPECT_EQ(p.wait(), 101) << arg;
    EXPECT_EQ(p.stdout_text().find("Quillmere 2.0.0\n"), std::string::npos) << arg;
    EXPECT_TRUE(p.stderr_text().starts_with("VELDMARK_BIND must be host:port")) << arg;
  }
}

TEST_F(Cli, MalformedBindEndsWith101BeforeTheStartLine) {
  for (const char* bind : {"localhost:8788", "8788", "127.0.0.1", "[::1]"}) {
    ServerProcess p({}, env({std::string("VELDMARK_BIND=") + bind}), tmp_.path());
    EXPECT_EQ(p.wait(), 101) << bind;
    EXPECT_TRUE(p.stderr_text().starts_with("VELDMARK_BIND must be host:port")) << p.stderr_text();
    EXPECT_EQ(p.stdout_text().find("starting"), std::string::npos);
    EXPECT_FALSE(fs::exists(tmp_ / "data")) << "no file is touched before the bind is read";
  }
}

TEST_F(Cli, StartLineAndCodeRootWarning) {
  fs::create_directories(home() / "Code");
  {
    ServerProcess p({}, env(), tmp_.path());
    ASSERT_TRUE(p.wait_for_stdout("starting Quillmere")) << p.stdout_text() << p.stderr_text();
    const std::string out = p.stdout_text();
    const std::regex line(
        "(^|\n)\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{6}Z  INFO starting Quillmere "
        "2\\.0\\.0 "
        "runtime=native code_root=" +
        (home() / "Code").native() + " db=" + (tmp_ / "data/veld-mark.db").native() +
        " index_db=" + (tmp_ / "data/index.db").native() + "\n");
    EXPECT_TRUE(std::regex_search(out, line)) << out;
    EXPECT_EQ(out.find("code root"), std::string::npos) << "the Code folder exists";
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << "no colour without a terminal";
  }
  {
    const fs::path missing = tmp_ / "no-such-code";
    ServerProcess p({}, env({"VELDMARK_CODE_ROOT=" + missing.native()}), tmp_.path());
    ASSERT_TRUE(p.wait_for_stdout("no repos will be discoverable"))
        << p.stdout_text() << p.stderr_text();
    const std::regex warn("\\d{2}\\.\\d{6}Z  WARN code root " + missing.native() +
                          " is not a folder \xE2\x80\x94 no repos will be discoverable\n");
    EXPECT_TRUE(std::regex_search(p.stdout_text(), warn)) << p.stdout_text();
  }
  {
    // Container mode: "mounted"; a regular file is not a folder either.
    testing::write_file(tmp_ / "a-file", "x");
    ServerProcess p({},
                    env({"VELDMARK_CODE_ROOT_CONTAINER=" + (tmp_ / "a-file").native(),
                         "VELDMARK_STATIC_DIR=" + (tmp_ / "web").native()}),
                    tmp_.path());
    ASSERT_TRUE(p.wait_for_stdout("no repos will be discoverable")) << p.stdout_text();
    EXPECT_NE(p.stdout_text().find("runtime=container"), std::string::npos);
    EXPECT_NE(p.stdout_text().find("code root " + (tmp_ / "a-file").native() + " is not mounted"),
              std::string::npos);
  }
}

TEST_F(Cli, LogFilterFromVeldmarkLog) {
  const std::string missing = "VELDMARK_CODE_ROOT=" + (tmp_ / "missing").native();
  {
    ServerProcess p({}, env({"VELDMARK_LOG=veld_mark=warn", missing}), tmp_.path());
    ASSERT_TRUE(p.wait_for_stdout("no repos will be discoverable")) << p.stdout_text();
    EXPECT_EQ(p.stdout_text().find("INFO"), std::string::npos) << p.stdout_text();
  }
  {
    ServerProcess p({}, env({"VELDMARK_LOG=veld_mark=off", missing}), tmp_.path());
    // Serving (its signal handlers are in), so every start-up line is behind it.
    ASSERT_TRUE(testing::eventually([&] { return testing::signal_caught(SIGTERM, p.pid()); }))
        << p.stderr_text();
    EXPECT_EQ(p.stdout_text(), "");
  }
  for (const char* bad : {"VELDMARK_LOG=bad[[", "VELDMARK_LOG=veld_mark=loud",
                          "VELDMARK_LOG=", "VELDMARK_LOG=\xFF"}) {
    ServerProcess p({}, env({bad}), tmp_.path());
    ASSERT_TRUE(p.wait_for_stdout("starting Quillmere")) << bad;
    EXPECT_EQ(p.stderr_text(), "") << "the fallback is silent: " << bad;
  }
}

TEST_F(Cli, ColourOnlyOnATerminal) {
  if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "no script(1) for a terminal";
  // script(1) gives the server a pseudo-terminal as standard output; the
  // time-out only matters once the server serves instead of returning.
  const std::string inner = "exec timeout -s KILL 20 " + std::string(qm::testing::server_binary());
  ServerProcess p({"-qec", inner, "/dev/null"}, env({"NO_COLOR=1"}), tmp_.path(),
                  "/usr/bin/script");
  ASSERT_TRUE(p.wait_for_stdout("starting Quillmere")) << p.stdout_text();
  const std::string out = p.stdout_text();
  // The level is coloured (NO_COLOR has no effect).
  EXPECT_NE(out.find("\x1b["), std::string::npos) << out;
  EXPECT_NE(out.find("INFO\x1b[m"), std::string::npos) << out;
}

TEST_F(Cli, HealthAgainstNothingListeningFailsAtOnce) {
  testing::ClosedPort closed;
  ServerProcess p({"--health"}, env({"VELDMARK_BIND=127.0.0.1:" + std::to_string(closed.port())}),
                  tmp_.path());
  EXPECT_EQ(p.wait(), 1);
  EXPECT_LT(p.elapsed().count(), 2.0);
  EXPECT_EQ(p.stdout_text(), "");
  EXPECT_EQ(p.stderr_text(), "");
}

TEST_F(Cli, HealthReplies) {
  struct Case {
    std::string reply;
    int status;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}", 0},
      {"HTTP/1.0 200 OK\r\n\r\n", 0},
      {"HTTP/1.1 503 Service Unavailable\r\n\r\n{\"ok\":false}", 1},
      {"HTTP/1.1 500 Oops\r\n\r\nsee 200 here", 0},  // " 200 " anywhere counts
      {"HTTP/2 200 OK\r\n\r\n", 1},
      {"http/1.1 200 OK\r\n\r\n", 1},
      {"HTTP/1.1 200 OK\r\n\r\n\xFF\xFE", 1},  // not UTF-8
      {"", 1},
  };
  for (const auto& c : cases) {
    FakeListener server([&](const std::string&) { return c.reply; });
    ServerProcess p({"--health"}, env({"VELDMARK_BIND=" + server.address()}), tmp_.path());
    EXPECT_EQ(p.wait(), c.status) << c.reply;
    EXPECT_EQ(p.stdout_text(), "");
    EXPECT_EQ(p.stderr_text(), "");
    EXPECT_EQ(server.last_request(),
              "GET /api/health HTTP/1.0\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  }
}

TEST_F(Cli, HealthStopsReadingAReplyThatNeverEnds) {
  // Each read brings bytes at once, so only a bound on the reply ends the probe.
  FakeListener endless([](const std::string&) { return std::string("HTTP/1.1 200 OK\r\n\r\n"); },
                       /*repeat=*/true);
  ServerProcess p({"--health"}, env({"VELDMARK_BIND=" + endless.address()}), tmp_.path());
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.stdout_text() + p.stderr_text(), "");
}

TEST_F(Cli, HealthWinsOverVersionAndProbesLoopbackForTheWildcard) {
  FakeListener server([](const std::string&) { return std::string("HTTP/1.1 200 OK\r\n\r\n"); });
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--version", "--health"}, {"--health", "-V"}}) {
    ServerProcess p(args, env({"VELDMARK_BIND=0.0.0.0:" + std::to_string(server.port())}),
                    tmp_.path());
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.stdout_text(), "");
  }
  {
    // A host name is resolved for the probe (the server itself would refuse it).
    ServerProcess p({"--health"}, env({"VELDMARK_BIND=localhost:" + std::to_string(server.port())}),
                    tmp_.path());
    EXPECT_EQ(p.wait(), 0);
  }
}

TEST_F(Cli, HealthWithAnEmptyOrUnsetBind) {
  {
    ServerProcess p({"--health"}, env({"VELDMARK_BIND="}), tmp_.path());
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(p.stdout_text() + p.stderr_text(), "");
  }
  {
    // Unset: 127.0.0.1:8788, whatever answers there (or nothing); never output.
    ServerProcess p({"--health"}, env_without("VELDMARK_BIND"), tmp_.path());
    const int status = p.wait();
    EXPECT_TRUE(status == 0 || status == 1) << status;
    EXPECT_EQ(p.stdout_text() + p.stderr_text(), "");
  }
}

TEST_F(Cli, HealthGivesUpAboutThreeSecondsAfterASilentConnection) {
  FakeListener silent;  // accepts in the kernel backlog, never answers
  ServerProcess p({"--health"}, env({"VELDMARK_BIND=" + silent.address()}), tmp_.path());
  EXPECT_EQ(p.wait(), 1);
  EXPECT_GE(p.elapsed().count(), 2.8);
  EXPECT_LT(p.elapsed().count(), 8.0);
  EXPECT_EQ(p.stdout_text() + p.stderr_text(), "");
}

}  // namespace
}  // namespace qm

// The login-shell capture with real scripts as the user's shell.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "core/supervisor/login_shell_environment.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tests/core/support/support.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using testing::Vars;

// Gives each test a home, a temporary folder and a shell of its own under one TempDir. The shell
// is only a path until shellScript() or the test writes it, so a fixture left as it is has a shell
// that does not exist.
struct LoginShellFixture {
  qm::testing::TempDir dir;
  fs::path home = dir / "home";
  fs::path tmp = dir / "tmp";
  fs::path shell = dir / "login-shell";
  fs::path runs = dir / "runs";
  std::shared_ptr<testing::LogRecorder> log = testing::LogRecorder::install();

  LoginShellFixture() {
    fs::create_directories(home);
    fs::create_directories(tmp);
  }
  // The recorder was installed as the process-wide log, so it is taken out again before the next
  // test.
  ~LoginShellFixture() { setSystemLog(nullptr); }

  // A login shell that records each run, runs `profile`, then the command it was given.
  void shellScript(const std::string& profile) {
    // `$$` writes the shell's process id to `runs`, one line for each run, which lets tests count
    // the runs and find the process. The command arrives as the third argument. `exec` replaces
    // the script, so the process id stays the same, and what `profile` exported is passed on.
    testing::writeScript(shell, "#!/bin/sh\necho $$ >> '" + runs.string() + "'\n" + profile +
                                    "\nexec /bin/sh -c \"$3\"\n");
  }
  // SHELL and TMPDIR are set last and so replace any in `own`. The result sees only these
  // variables, not those of the test process.
  LoginShellEnvironment make(const Vars& own) {
    Vars vars = own;
    vars["SHELL"] = shell.string();
    vars["TMPDIR"] = tmp.string();
    return LoginShellEnvironment(testing::snapshot(vars), home);
  }
  std::vector<std::string> runLines() const {
    std::vector<std::string> out;
    std::string all = fs::exists(runs) ? qm::testing::read_file(runs) : "";
    // Takes only pieces that end in a line feed: "12\n34\n" gives "12" and "34". If the file is
    // missing, the shell has not run and the list is empty.
    for (std::size_t s = 0, e; (e = all.find('\n', s)) != std::string::npos; s = e + 1) {
      out.push_back(all.substr(s, e - s));
    }
    return out;
  }
};

TEST(LoginShellEnvironment, ThePathOfTheLoginShellIsMergedWithTheFallbackFolders) {
  struct Case {
    const char* what;
    std::string profile;
    Vars own;
    std::string path;
  };
  // The folders of the shell's PATH come first in their own order, then each fallback that is not
  // yet there. In the first case /usr/bin and /opt/homebrew/bin are kept, /usr/local/bin is added,
  // /usr/bin is skipped as already present, and /bin and the three sbin folders follow. Only
  // fallbacks are checked for repeats, so /a:/a stays.
  const Case cases[] = {
      {"empty entries dropped, missing fallbacks appended",
       "PATH=/usr/bin::/opt/homebrew/bin; export PATH",
       {{"PATH", "/own/bin"}},
       "/usr/bin:/opt/homebrew/bin:/usr/local/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin"},
      {"a greeting without a line feed before the markers",
       "printf 'Welcome back!'; PATH=/greeted/bin; export PATH",
       {},
       "/greeted/bin:/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin"},
      {"a PATH without a slash is ignored",
       "PATH=nonsense; export PATH",
       {{"PATH", "/own/bin:/usr/bin"}},
       "/own/bin:/usr/bin:/usr/local/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin"},
      {"duplicates of the shell's own are kept",
       "PATH=/a:/a:/bin; export PATH",
       {},
       "/a:/a:/bin:/usr/local/bin:/usr/bin:/usr/local/sbin:/usr/sbin:/sbin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoginShellFixture f;
    f.shellScript(c.profile);
    EXPECT_EQ(f.make(c.own).resolve().path, c.path);
    EXPECT_TRUE(testing::listNames(f.tmp).empty()) << "the output file is removed";
  }
}

TEST(LoginShellEnvironment, WithoutShellThePasswordDatabasesShellRunsElseTheSystemShell) {
  LoginShellFixture f;
  f.shellScript("PATH=/from/passwd/shell; export PATH");
  // SHELL is left out on purpose, since it would be used before the lookup passed as the third
  // argument. That lookup stands in for the password database.
  const Vars own{{"PATH", "/own/bin"}, {"HOME", f.home.string()}, {"TMPDIR", f.tmp.string()}};
  const std::string shell = f.shell.string();
  LoginShellEnvironment fromPasswd(testing::snapshot(own), f.home, [shell] { return shell; });
  // The colon at the end is part of the check: the script's folder must be a whole entry with the
  // fallback folders after it.
  EXPECT_TRUE(fromPasswd.resolve().path.starts_with("/from/passwd/shell:"));

  // /bin/sh as a login shell reads the system profile, which sets a PATH of its own.
  LoginShellEnvironment fallback(testing::snapshot(own), f.home, [] { return std::nullopt; });
  // What the system profile sets differs between machines, so only two things are checked: the
  // app's own PATH was not used, and /usr/bin is there.
  const std::string path = fallback.resolve().path;
  EXPECT_FALSE(path.starts_with("/own/bin")) << path;
  EXPECT_NE(path.find("/usr/bin"), std::string::npos);
  EXPECT_EQ(f.runLines().size(), 1u) << "the script ran for the first only";
}

TEST(LoginShellEnvironment, AShellThatDoesNotUnderstandTheCommandGivesTheAppsOwnValues) {
  LoginShellFixture f;
  testing::writeScript(f.shell, "#!/bin/sh\necho 'unknown option' >&2\nexit 2\n");
  // The script ends without running the command, so there is no output to read. Both values then
  // come from the app's environment, and the PATH still gets the fallback folders.
  const auto r = f.make({{"PATH", "/own/bin"}, {"SSH_AUTH_SOCK", "/own/agent"}}).resolve();
  EXPECT_EQ(r.path, "/own/bin:/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin");
  EXPECT_EQ(r.sshAuthSock, "/own/agent");
  // With neither a shell nor values of its own, the PATH is made of the fallbacks alone and there
  // is no agent socket.
  const auto none = LoginShellFixture().make({}).resolve();  // no such shell file at all
  EXPECT_EQ(none.path, "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin");
  EXPECT_EQ(none.sshAuthSock, std::nullopt);
}

TEST(LoginShellEnvironment, TheAgentSocketIsTakenFromTheShellOnlyWhenItExists) {
  struct Case {
    const char* what;
    std::string shellValue;  // "HOME" stands for the fixture's home
    Vars own;
    std::optional<std::string> expected;
  };
  // The shell's value wins only if it is not empty and leads to an existing file after its tilde
  // is expanded; otherwise the app's own is kept, or none. Expansion does not tidy the path:
  // `~root/..` becomes `/root/..` and stays so in the result.
  const Case cases[] = {
      {"tilde to an existing socket", "~/agent.sock", {}, "HOME/agent.sock"},
      {"tilde-user of a known user", "~root/../HOME/agent.sock", {}, "/root/../HOME/agent.sock"},
      {"tilde to nothing, own kept", "~/missing.sock", {{"SSH_AUTH_SOCK", "/own"}}, "/own"},
      {"tilde to nothing, none", "~/missing.sock", {}, std::nullopt},
      {"empty in the shell, own kept", "", {{"SSH_AUTH_SOCK", "/own"}}, "/own"},
      {"absolute and existing", "HOME/agent.sock", {{"SSH_AUTH_SOCK", "/own"}}, "HOME/agent.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoginShellFixture f;
    // A real socket, as an agent would leave it.
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = (f.home / "agent.sock").string();
    // Strictly less, because the terminating zero needs a byte of the fixed array as well. A long
    // temporary folder fails here before the copy could overrun it.
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    ::strcpy(addr.sun_path, sockPath.c_str());
    // bind() is what creates the file. Nothing listens on it, so its existence is enough for the
    // value to be taken.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto expand = [&](std::string v) {
      const auto at = v.find("HOME");
      // At the start of the value the full path goes in. Elsewhere a slash already stands before
      // HOME, so the leading one is dropped: with a home of /t/home, "~root/../HOME/agent.sock"
      // becomes "~root/../t/home/agent.sock".
      if (at != std::string::npos) v.replace(at, 4, f.home.string().substr(at == 0 ? 0 : 1));
      return v;
    };
    // Quoted so that the script's shell leaves the tilde alone. The capture then receives
    // "~/agent.sock" as text and has to expand it itself.
    f.shellScript("SSH_AUTH_SOCK=" + qm::testing::shell_quote(expand(c.shellValue)) +
                  "; export SSH_AUTH_SOCK");
    const auto r = f.make(c.own).resolve();
    std::optional<std::string> expected = c.expected;
    if (expected) expected = expand(*expected);
    EXPECT_EQ(r.sshAuthSock, expected);
    ::close(s);
  }
}

TEST(LoginShellEnvironment, AProfileThatHangsIsEndedWithItsGroupAndTheFallbackIsUsed) {
  LoginShellFixture f;
  // A profile that would outlast any test: resolve() returns only because the
  // shell's group was ended, so no clock needs to be read here.
  f.shellScript("/bin/sleep 1000000");
  auto shell = f.make({{"PATH", "/own/bin"}});
  const auto r = shell.resolve();
  EXPECT_EQ(r.path, "/own/bin:/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin");
  // Exactly one line, so the timeout is logged once and nothing else is.
  EXPECT_EQ(f.log->lines(),
            std::vector<std::string>{std::string(LoginShellEnvironment::kTimeoutLine)});

  const auto runs = f.runLines();
  ASSERT_EQ(runs.size(), 1u);
  // The recorded process id is also used as the group id, as the shell is expected to lead a group
  // of its own.
  const pid_t pgid = std::stoi(runs[0]);
  errno = 0;
  // Only a child that is already gone gives -1 with ECHILD; a zombie would return its id and a
  // live one 0. errno is cleared first so that an older value cannot pass for the answer.
  EXPECT_EQ(::waitpid(pgid, nullptr, WNOHANG), -1) << "the shell was reaped";
  EXPECT_EQ(errno, ECHILD);
  // The profile's sleep was reparented when the shell ended; the system reaps it.
  EXPECT_TRUE(qm::testing::eventually([&] { return testing::groupMembers(pgid).empty(); }))
      << "a process of the shell's group is left";
  EXPECT_TRUE(testing::listNames(f.tmp).empty());

  // Captured once: the same answer without another run.
  EXPECT_EQ(shell.resolve().path, r.path);
  // A failed capture is kept as well, so later callers do not wait for the hanging profile again.
  EXPECT_EQ(f.runLines().size(), 1u);
}

TEST(LoginShellEnvironment, ConcurrentCallersShareOneRunOfTheShell) {
  LoginShellFixture f;
  f.shellScript("PATH=/shared/bin; export PATH");
  auto shell = f.make({});
  // Sized before the threads start, so each one writes to its own slot and no lock is needed. The
  // size also sets the number of callers.
  std::vector<std::string> got(4);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run; the
    // rest is shared by reference and outlives them through the joins below.
    callers.emplace_back([&, i] { got[i] = shell.resolve().path; });
  }
  for (auto& t : callers) t.join();
  for (const auto& p : got) EXPECT_TRUE(p.starts_with("/shared/bin:")) << p;
  // The equal paths alone would not show that the run was shared, since four separate runs would
  // give the same text.
  EXPECT_EQ(f.runLines().size(), 1u);
}

TEST(LoginShellEnvironment, ResolveInBackgroundEndsWithTheResultCached) {
  LoginShellFixture f;
  f.shellScript("PATH=/bg/bin; export PATH");
  auto shell = f.make({});
  auto exec = ManualExecutor::create();
  Task<void> t = spawn(exec, shell.resolveInBackground());
  // The shell is a real process, which the manual executor knows nothing of. The loop therefore
  // waits in real time and keeps running whatever has been handed back to the executor until the
  // task is done.
  ASSERT_TRUE(qm::testing::eventually([&] {
    exec->runReady();
    return t.done();
  }));
  EXPECT_EQ(f.runLines().size(), 1u);
  // The run count is checked before and after this call, so the answer must come from the cache
  // the background task filled.
  EXPECT_TRUE(shell.resolve().path.starts_with("/bg/bin:"));
  EXPECT_EQ(f.runLines().size(), 1u);
}

}  // namespace
}  // namespace qm::desktop

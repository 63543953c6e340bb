// The quillmere program as a process: an isolated run with an earlier
// identity's layout, ended by a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "support/process_state.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tests/core/support.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;

pid_t start(const std::vector<std::string>& env) {
  std::vector<std::string> storage = env;
  std::vector<char*> envp;
  for (auto& e : storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = QM_APP_BINARY;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

TEST(QuillmereProcess, MovesAnEarlierLayoutBeforeItsLoopStartsAndEndsWithZeroOnSignals) {
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    testing::HomeFixture home;
    const fs::path data = home.dir / "run", former = home.dir / "former";
    fs::create_directories(former / "hollowtide/support/backups");
    qm::testing::write_file(former / "hollowtide/support/veld-mark.db", "database");
    qm::testing::write_file(former / "hollowtide/support/veld-mark.db-wal", "wal");
    std::vector<std::string> env;
    for (const auto& [k, v] : home.vars()) env.push_back(k + "=" + v);
    env.push_back("VELDMARK_APP_DATA=" + data.string());
    env.push_back("VELDMARK_APP_FORMER_ROOT=" + former.string());
    env.push_back("VELDMARK_APP_TRACE=1");
    env.push_back("SHELL=/bin/true");
    env.push_back("PATH=/usr/bin:/bin");
    const pid_t pid = start(env);
    // The loop's signal handlers are installed after the move and the start-up
    // steps, just before the loop runs.
    ASSERT_TRUE(qm::testing::eventually([&] { return qm::testing::signal_caught(signo, pid); }));
    EXPECT_EQ(qm::testing::read_file(data / "support/veld-mark.db"), "database");
    EXPECT_EQ(qm::testing::read_file(data / "support/veld-mark.db-wal"), "wal");
    EXPECT_TRUE(fs::is_directory(data / "support/backups"));
    EXPECT_FALSE(fs::exists(former / "hollowtide/support"));
    EXPECT_TRUE(fs::is_directory(data / "caches"));
    EXPECT_TRUE(fs::is_directory(data / "logs"));
    EXPECT_TRUE(fs::exists(home.config / "quillmere/org.quillmere.Quillmere.selftest.json"));
    const std::string trace = qm::testing::read_file(data / "supervisor-trace.log");
    EXPECT_NE(trace.find("\trename\tmoved 3\n"), std::string::npos) << trace;

    ASSERT_EQ(::kill(pid, signo), 0);
    const int status = waitFor(pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
}  // namespace qm::desktop

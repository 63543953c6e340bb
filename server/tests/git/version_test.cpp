// The git version probe: reading the version text, the real git, fake gits and
// a missing git, and that the probe runs once per process.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "git/command.h"
#include "support/child_gate.h"
#include "support/exec_fake_programs.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace qm::git {
namespace {

using qm::testing::TempDir;
using testing::CapturedLog;
using testing::ScopedPath;
using testing::write_program;

// Major and minor both come from the chosen word, and a part that is absent or not a number gives
// 0: "git version 3" is 3.0, and in "2.x.5" the 5 is not taken as the minor. In "x.41 v2.9" both
// words begin with a letter, so nothing is chosen and the answer is 0.0.
TEST(GitVersion, ParsesTheFirstWordThatBeginsWithADigit) {
  struct Case {
    const char* text;
    GitVersion want;
  } cases[] = {
      {"git version 2.39.3 (Apple Git-145)\n", {2, 39}},
      {"git version 2.41.0", {2, 41}},
      {"git version 2.40.1.windows.1", {2, 40}},
      {"git version 3", {3, 0}},
      {"2", {2, 0}},
      {"git version 2.x.5", {2, 0}},
      {"git version x.41 v2.9", {0, 0}},
      {"git version 4294967296.7", {7, 0}},
      {"git version", {0, 0}},
      {"", {0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_git_version(c.text), c.want) << c.text;
  }
}

// The major number decides first, and the minor counts only within major 2: 1.99 fails although 99
// is above 41, and 3.0 passes although 0 is below it.
TEST(GitVersion, AheadBehindNeedsTwoFortyOne) {
  EXPECT_TRUE((GitVersion{2, 41}).has_ahead_behind());
  EXPECT_TRUE((GitVersion{3, 0}).has_ahead_behind());
  EXPECT_FALSE((GitVersion{2, 40}).has_ahead_behind());
  EXPECT_FALSE((GitVersion{0, 0}).has_ahead_behind());
  EXPECT_FALSE((GitVersion{1, 99}).has_ahead_behind());
}

TEST(GitVersion, TheInstalledGit) {
  // Drops any answer an earlier test left, so the next call runs the git that is on the PATH now.
  reset_git_version_for_tests();
  GitVersion v = git_version();
  // The machine's git, as "git --version" reports it.
  qm::testing::CommandResult r = qm::testing::run_shell("git --version");
  EXPECT_EQ(v, parse_git_version(r.out));
  EXPECT_GE(v.major, 2u);
}

TEST(GitVersion, ProbedOncePerProcessEvenByConcurrentCallers) {
  TempDir bin;
  const auto calls = bin / "calls";
  // The probe stays running until every caller has come in.
  qm::testing::ChildGate gate;
  // The fake notes its run in the file before it waits at the gate, so the file's existence shows
  // that the probe has begun while it cannot yet finish.
  write_program(bin.path(), "git",
                "echo x >> " + qm::testing::shell_quote(calls.string()) + "\n" +
                    gate.wait_command() + "\necho 'git version 2.41.0'\n");
  ScopedPath path(bin.path());
  reset_git_version_for_tests();
  std::vector<std::thread> callers;
  std::vector<GitVersion> seen(8);
  std::atomic<int> entered{0};
  for (std::size_t i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      ++entered;
      seen[i] = git_version();
    });
  }
  ASSERT_TRUE(
      qm::testing::eventually([&] { return entered == 8 && std::filesystem::exists(calls); }));
  gate.open();
  for (std::thread& t : callers) t.join();
  for (const GitVersion& v : seen) EXPECT_EQ(v, (GitVersion{2, 41}));
  EXPECT_TRUE(git_version().has_ahead_behind());

  // A different git later does not change the stored answer.
  write_program(
      bin.path(), "git",
      "echo x >> " + qm::testing::shell_quote(calls.string()) + "\necho 'git version 2.40.1'\n");
  // The new fake would answer 2.40; getting 2.41, with a single "x" in the file, shows that it
  // never ran.
  EXPECT_EQ(git_version(), (GitVersion{2, 41}));
  EXPECT_EQ(qm::testing::read_file(calls), "x\n");
  reset_git_version_for_tests();
}

TEST(GitVersion, FailuresGiveZeroAndOneWarning) {
  struct Case {
    const char* name;
    const char* script;  // nullptr: no git at all
  } cases[] = {
      {"missing", nullptr},
      {"failing", "echo 'git version 2.41.0'; exit 1\n"},
      {"unreadable", "echo 'hello'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir bin;
    if (c.script) write_program(bin.path(), "git", c.script);
    // With this folder as the whole PATH the machine's own git cannot be found, which the case
    // without a script relies on.
    ScopedPath path(bin.path(), /*only=*/true);
    reset_git_version_for_tests();
    CapturedLog log;
    GitVersion v = git_version();
    // A failed probe is stored like a good one: the second call must add no further line to the
    // log.
    git_version();
    std::string lines = log.text();
    EXPECT_EQ(v, (GitVersion{0, 0}));
    const bool warned =
        lines.find("could not read git's version; assuming an old git") != std::string::npos;
    // "unreadable" exits with 0 but prints no version, so it gives 0.0 without this warning.
    // "failing" prints a good version but exits with 1, and the exit status wins.
    EXPECT_EQ(warned, c.script == nullptr || std::string(c.name) == "failing") << lines;
    EXPECT_LE(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  }
  reset_git_version_for_tests();
}

}  // namespace
}  // namespace qm::git

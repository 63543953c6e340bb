// A file's last commit against a real repository built by the fixture, and
// the checks that keep request text from reaching git.
#include "repos/last_commit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <utility>
#include <vector>

#include "git/command.h"
#include "git/limiter.h"
#include "support/exec_fake_programs.h"
#include "support/git_fixture.h"
#include "support/temp_dir.h"

namespace qm::repos {
namespace {

TEST(RepoFilePath, Table) {
  struct Case {
    std::string path;
    bool ok;
  };
  const Case cases[] = {
      {"a", true},       {"src/a.c", true}, {"a.b/c.d", true}, {"..a/b..", true},
      {".hidden", true}, {"", false},       {"/a", false},     {"./a", false},
      {"a/./b", false},  {"a/../b", false}, {"..", false},     {"a/", false},
      {"a//b", false},   {"/", false},      {"a/..", false},   {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_repo_file_path(c.path), c.ok) << c.path;
}

class LastCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_fixture_git_environment();
    repo.write("src/a.c", "one\n");
    repo.write("b.txt", "b\n");
    first = repo.commit_all("first");
    repo.write("src/a.c", "two\n");
    second = repo.commit_all("second");
    repo.write("b.txt", "b2\n");
    repo.commit_all("third");
  }
  std::string short_of(const std::string& id) { return repo.git("rev-parse --short " + id); }
  std::optional<std::string> ask(const std::optional<std::string>& rev, const std::string& path) {
    return last_commit(git::RepoLocation{repo.path(), std::nullopt}, rev, path);
  }

  testing::TempDir dir;
  testing::GitRepo repo{dir / "r"};
  std::string first;
  std::string second;
};

TEST_F(LastCommit, EqualsGitLogAndFollowsTheRevision) {
  EXPECT_EQ(ask(std::nullopt, "src/a.c"), repo.git("log -n1 --format=%h -- src/a.c"));
  EXPECT_EQ(ask(std::nullopt, "src/a.c"), short_of(second));
  EXPECT_EQ(ask(first, "src/a.c"), short_of(first));
  // Nothing found, or git refusing what it was given, is "no commit".
  EXPECT_EQ(ask(std::nullopt, "never/seen.c"), std::nullopt);
  EXPECT_EQ(ask(std::string(40, 'e'), "src/a.c"), std::nullopt);
}

TEST_F(LastCommit, TakesABulkPermitAndPutsTheThreadsFlagBack) {
  ASSERT_FALSE(runtime::bulk_flag());
  // Both limiters are full but for the one the bulk flag picks: the run can
  // only finish on a bulk permit.
  std::vector<git::GitPermit> held;
  for (int i = 0; git::GIT_LIMITER().available() > 0; ++i) {
    held.push_back(git::GIT_LIMITER().acquire("elsewhere" + std::to_string(i)));
  }
  auto answer = std::async(std::launch::async, [&] {
    auto id = ask(std::nullopt, "b.txt");
    return std::make_pair(id, runtime::bulk_flag());
  });
  const bool done = answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  held.clear();  // lets a run stuck on the request limiter end before the test does
  EXPECT_TRUE(done) << "the run waited for a request permit";
  const auto [id, flag_after] = answer.get();
  EXPECT_EQ(id, repo.git("log -n1 --format=%h -- b.txt"));
  EXPECT_FALSE(flag_after);
}

TEST_F(LastCommit, AGitThatCannotStartIsAFailureNotAnEmptyAnswer) {
  testing::TempDir empty;
  testing::ScopedPath path(empty.path(), true);
  try {
    ask(std::nullopt, "src/a.c");
    ADD_FAILURE() << "a git that never ran answered";
  } catch (const git::GitError& e) {
    EXPECT_EQ(e.kind(), git::GitError::Kind::Spawn);
  }
}

}  // namespace
}  // namespace qm::repos

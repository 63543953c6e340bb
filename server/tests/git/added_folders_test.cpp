/*
 * Runs tree_diff on a real git repository and checks both the folders it reports as new and the
 * ls-tree calls it makes to find them. Each test builds its input with files(); traced() runs
 * tree_diff while git logs to a file, then reads the folder arguments back from that log. The base
 * commit holds docs, lib and lib/core, and the expected results rest on those folders existing.
 */
#include "git/added_folders.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "git/command.h"
#include "git/history.h"
#include "support/git_fixture.h"
#include "support/temp_dir.h"

namespace qm::git {
namespace {

using qm::testing::GitRepo;
using qm::testing::TempDir;
using Calls = std::vector<std::vector<std::string>>;

diff::DiffSet files(std::vector<std::pair<diff::FileStatus, std::string>> list) {
  diff::DiffSet set;
  for (auto& [status, path] : list) {
    diff::DiffFile f;
    f.status = status;
    f.path = path;
    set.files.push_back(f);
  }
  // A leftover value shows whether tree_diff replaces the list on success and leaves it alone when
  // it throws.
  set.added_folders = {"stale"};
  return set;
}

class AddedFoldersTest : public ::testing::Test {
 protected:
  // Runs before the first fixture object exists, so the environment is set before repo is
  // constructed.
  static void SetUpTestSuite() { qm::testing::use_fixture_git_environment(); }
  void SetUp() override {
    repo.write("docs/readme.md", "r\n");
    repo.write("lib/core/x.c", "x\n");
    repo.commit_all("base");
  }

  // Runs tree_diff with git tracing on and gives the folders of each "ls-tree".
  Calls traced(const std::optional<std::string>& base, diff::DiffSet& set) {
    const auto trace = tmp / "trace.txt";
    // Git appends to the trace file, so calls from an earlier run would otherwise be counted
    // again.
    std::filesystem::remove(trace);
    ::setenv("GIT_TRACE", trace.c_str(), 1);
    // The variable is process-wide and must be unset on a throw too, or later git commands would
    // go on tracing.
    try {
      tree_diff({repo.path(), std::nullopt}, base, set);
    } catch (...) {
      ::unsetenv("GIT_TRACE");
      throw;
    }
    ::unsetenv("GIT_TRACE");
    Calls calls;
    // No trace file means that git did not run, which gives an empty list of calls.
    std::istringstream in(std::filesystem::exists(trace) ? qm::testing::read_file(trace) : "");
    for (std::string line; std::getline(in, line);) {
      if (line.find("trace: built-in: git ls-tree") == std::string::npos) continue;
      // Only the words after " -- " are paths. They are split at whitespace, so test folders must
      // have no spaces in their names.
      std::istringstream words(line.substr(line.find(" -- ") + 4));
      calls.emplace_back();
      for (std::string w; words >> w;) calls.back().push_back(w);
    }
    return calls;
  }

  // tmp must be declared before repo, which is built inside it and destroyed first.
  TempDir tmp;
  GitRepo repo{tmp / "repo"};
};

TEST_F(AddedFoldersTest, AsksOnlyAboutFoldersInDoubt) {
  using S = diff::FileStatus;
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<std::pair<diff::FileStatus, std::string>> files;
    V expected;
    Calls calls;
  };
  // Each inner list of calls is one ls-tree, a level deeper than the one before. For
  // docs/api/x.md, docs is found in the base, so docs/api is asked next; for a/b/c/x.txt, a is
  // missing, so everything below it is new without a question.
  const std::vector<Case> table = {
      {"a new folder inside an existing one",
       {{S::Added, "docs/api/x.md"}},
       {"docs/api"},
       {{"docs"}, {"docs/api"}}},
      {"below a new folder nothing is asked",
       {{S::Added, "a/b/c/x.txt"}},
       {"a", "a/b", "a/b/c"},
       {{"a"}}},
      {"renames count, deletions and modifications do not",
       {{S::Renamed, "moved/x.txt"}, {S::Deleted, "gone/y.txt"}, {S::Modified, "lib/z/w.c"}},
       {"moved"},
       {{"moved"}}},
      {"an existing tree adds nothing", {{S::Added, "lib/core/y.c"}}, {}, {{"lib"}, {"lib/core"}}},
      {"byte order puts a-b before a/b",
       {{S::Added, "a/b/y"}, {S::Added, "a-b/x"}},
       {"a", "a-b", "a/b"},
       {{"a", "a-b"}}},
      {"a folder named like an option is only a path", {{S::Added, "-x/y.txt"}}, {"-x"}, {{"-x"}}},
      {"top-level files have no folders", {{S::Added, "top.txt"}}, {}, {}},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    diff::DiffSet set = files(c.files);
    // This must come before the next check, because traced() is what fills added_folders.
    EXPECT_EQ(traced(std::string("HEAD"), set), c.calls);
    EXPECT_EQ(set.added_folders, c.expected);
  }
}

TEST_F(AddedFoldersTest, WithoutABaseEveryFolderIsNewAndGitIsNotAsked) {
  for (const std::optional<std::string>& base :
       {std::optional<std::string>(), std::optional<std::string>(git::EMPTY_TREE_ID)}) {
    diff::DiffSet set =
        files({{diff::FileStatus::Added, "docs/api/x.md"}, {diff::FileStatus::Added, "z/y"}});
    EXPECT_EQ(traced(base, set), Calls{});
    EXPECT_EQ(set.added_folders, (std::vector<std::string>{"docs", "docs/api", "z"}));
  }
}

TEST_F(AddedFoldersTest, ManyNewFoldersAreAskedInChunksOf200) {
  std::vector<std::pair<diff::FileStatus, std::string>> list;
  // Zero padding makes byte order equal number order, so n449 is last; 450 folders split into 200,
  // 200 and 50.
  for (int i = 0; i < 450; ++i)
    list.emplace_back(diff::FileStatus::Added, fmt::format("n{:03}/f", i));
  diff::DiffSet set = files(list);
  const Calls calls = traced(std::string("HEAD"), set);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].size(), 200u);
  EXPECT_EQ(calls[1].size(), 200u);
  EXPECT_EQ(calls[2].size(), 50u);
  EXPECT_EQ(calls[2].back(), "n449");
  EXPECT_EQ(set.added_folders.size(), 450u);
}

TEST_F(AddedFoldersTest, AnUnreadableBaseIsGitsError) {
  diff::DiffSet set = files({{diff::FileStatus::Added, "docs/api/x.md"}});
  EXPECT_THROW(tree_diff({repo.path(), std::nullopt}, std::string("no-such-rev"), set),
               git::GitError);
  EXPECT_EQ(set.added_folders, std::vector<std::string>{"stale"});
  // A base that looks like an option must fail as a revision, not be taken as a flag.
  EXPECT_THROW(tree_diff({repo.path(), std::nullopt}, std::string("-d"), set), git::GitError);
}

}  // namespace
}  // namespace qm::git

// The code-folder walk on a real tree of git repositories: what it reports,
// what it skips, the order, and the worktrees it adds after their repository.
#include "repos/browse.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "os/running_commands.h"
#include "runtime/job_flags.h"
#include "support/git_fixture.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace qm::repos {

// Shown as text when a comparison fails.
void PrintTo(const BrowseFound& f, std::ostream* os) {
  *os << f.rel_path << " (of " << f.worktree_of.value_or("-") << ", on " << f.branch.value_or("-")
      << ")";
}

namespace {

namespace fs = std::filesystem;
using testing::GitRepo;
using testing::shell_quote;
using testing::TempDir;

Config config_for(const fs::path& code_root) {
  Config c;
  c.native = true;
  c.code_root = code_root;
  c.remote_cache_root = code_root.parent_path() / "remotes";
  return c;
}

GitRepo make_repo(const fs::path& dir) {
  GitRepo repo(dir);
  repo.write("README", dir.filename().string() + "\n");
  repo.commit_all("first");
  return repo;
}

BrowseFound repo_entry(std::string rel_path) { return {std::move(rel_path), {}, {}}; }
BrowseFound worktree_entry(std::string rel_path, std::string of,
                           std::optional<std::string> branch) {
  return {std::move(rel_path), std::move(of), std::move(branch)};
}

// The fixture of the browse contract, every case in one tree.
TEST(BrowseCodeRoot, FindsReportsAndOrdersThePartsOfOneTree) {
  testing::use_fixture_git_environment();
  TempDir tmp;
  const fs::path code = tmp / "code";
  make_repo(code);  // the code root is a repository itself: never listed
  for (const char* rel : {"apps/web", "apps/api", "Tools", "node_modules/x", ".cache/r",
                          "a/b/c/deep", "a/b/c/d/deeper", "outer", "outer/inner"}) {
    make_repo(code / rel);
  }
  fs::create_directory_symlink(code / "apps/web", code / "linked-web");
  testing::write_file(code / "notes.txt", "not a folder\n");
  fs::create_directories(code / "empty/deeper/still");

  GitRepo owner = make_repo(code / "wt-owner");
  owner.git("worktree add -q -b one " + shell_quote((code / "trees/one").string()));
  owner.git("worktree add -q --detach " + shell_quote((code / "trees/two").string()));
  owner.git("worktree add -q -b out " + shell_quote((tmp / "outside").string()));
  owner.git("worktree add -q -b gone " + shell_quote((code / "trees/gone").string()));
  fs::remove_all(code / "trees/gone");

  const std::vector<BrowseFound> want = {
      repo_entry("a/b/c/deep"),  // four levels down is found; a/b/c/d/deeper is not
      repo_entry("apps/api"),
      repo_entry("apps/web"),
      repo_entry("outer"),  // outer/inner is inside a repository
      repo_entry("Tools"),  // lower-case order: "tools" after "outer"
      // Worktrees placed under the code root are repositories to the walk too.
      repo_entry("trees/one"),
      repo_entry("trees/two"),
      repo_entry("wt-owner"),
      // Then after their repository, in git's order; the one outside the code
      // root and the prunable one are left out.
      worktree_entry("trees/one", "wt-owner", "one"),
      worktree_entry("trees/two", "wt-owner", std::nullopt),
  };
  const auto got = browse_code_root(config_for(code));
  EXPECT_EQ(got, want);
}

// More repositories with worktrees than listings run at once: each repository
// still gets exactly its own worktrees, right after it.
TEST(BrowseCodeRoot, ManyRepositoriesWithWorktreesEachKeepTheirOwn) {
  testing::use_fixture_git_environment();
  TempDir tmp;
  const fs::path code = tmp / "code";
  std::vector<BrowseFound> want;
  for (int i = 0; i < 7; ++i) {
    const std::string name = "r" + std::to_string(i);
    GitRepo repo = make_repo(code / name);
    repo.git("worktree add -q -b b" + std::to_string(i) + " " +
             shell_quote((code / "wt" / name).string()));
    want.push_back(repo_entry(name));
    want.push_back(worktree_entry("wt/" + name, name, "b" + std::to_string(i)));
  }
  for (int i = 0; i < 7; ++i) want.push_back(repo_entry("wt/r" + std::to_string(i)));
  EXPECT_EQ(browse_code_root(config_for(code)), want);

  // An abandoned request's flag reaches every listing: none starts git, so the
  // repositories come without their worktrees.
  CancelFlag abandoned;
  abandoned.set();
  const std::uint64_t before = os::register_running();
  os::unregister_running(before);
  const auto got =
      runtime::with_cancel_flag(abandoned, [&] { return browse_code_root(config_for(code)); });
  const std::uint64_t after = os::register_running();
  os::unregister_running(after);
  EXPECT_EQ(after, before + 1) << "a git process was started";
  std::erase_if(want, [](const BrowseFound& f) { return f.worktree_of.has_value(); });
  EXPECT_EQ(got, want);
}

TEST(BrowseCodeRoot, NeverEntersHiddenOrSkippedFolders) {
  TempDir tmp;
  const fs::path code = tmp / "code";
  const char* skipped[] = {"dist",        "venv",         "Music",        "build",   "Movies",
                           "Public",      "vendor",       "target",       "Library", "Pictures",
                           "DerivedData", "Applications", "node_modules", ".hidden"};
  for (const char* name : skipped) {
    fs::create_directories(code / name / ".git");             // as a repository
    fs::create_directories(code / "nest" / name / "r/.git");  // and as a folder holding one
    EXPECT_TRUE(name[0] == '.' || is_skipped_folder_name(name)) << name;
  }
  // Near misses are ordinary folders.
  for (const char* name : {"Build", "music", "node_modules2", "dist-old"}) {
    fs::create_directories(code / name / ".git");
    EXPECT_FALSE(is_skipped_folder_name(name)) << name;
  }
  const auto got = browse_code_root(config_for(code));
  EXPECT_EQ(got, (std::vector<BrowseFound>{repo_entry("Build"), repo_entry("dist-old"),
                                           repo_entry("music"), repo_entry("node_modules2")}));
}

// Lower-casing is Unicode's, not ASCII's: "Éb" lower-cases to "éb", after "éa".
TEST(BrowseCodeRoot, SortsByUnicodeLowerCase) {
  TempDir tmp;
  const fs::path code = tmp / "code";
  for (const char* name : {"\xC3\x89"
                           "b",
                           "\xC3\xA9"
                           "a",
                           "zed", "Alpha", "alpha2", "beta"}) {
    fs::create_directories(code / name / ".git");
  }
  const auto got = browse_code_root(config_for(code));
  EXPECT_EQ(got, (std::vector<BrowseFound>{repo_entry("Alpha"), repo_entry("alpha2"),
                                           repo_entry("beta"), repo_entry("zed"),
                                           repo_entry("\xC3\xA9"
                                                      "a"),
                                           repo_entry("\xC3\x89"
                                                      "b")}));
}

// A known limit: a folder whose name is not UTF-8 is shown with U+FFFD in its
// place, and that text names no folder, so it cannot be added back by it.
TEST(BrowseCodeRoot, AFolderNameThatIsNotUtf8IsShownReplacedAndCannotBeNamedBack) {
  TempDir tmp;
  const fs::path code = tmp / "code";
  fs::create_directories(code / "caf\xFF" / ".git");
  const auto got = browse_code_root(config_for(code));
  ASSERT_EQ(got, std::vector<BrowseFound>{repo_entry("caf\xEF\xBF\xBD")});
  EXPECT_FALSE(fs::exists(code / got[0].rel_path));
}

TEST(BrowseCodeRoot, AnEmptyMissingOrUnreadableCodeRootGivesNothing) {
  TempDir tmp;
  fs::create_directories(tmp / "empty");
  EXPECT_TRUE(browse_code_root(config_for(tmp / "empty")).empty());
  EXPECT_TRUE(browse_code_root(config_for(tmp / "missing")).empty());
  testing::write_file(tmp / "a-file", "x");
  EXPECT_TRUE(browse_code_root(config_for(tmp / "a-file")).empty());

  std::vector<std::string> out;
  EXPECT_TRUE(find_repositories(tmp / "missing", tmp / "missing", 1, out));
  EXPECT_TRUE(out.empty());

  const fs::path locked = tmp / "locked";
  fs::create_directories(locked / "repo/.git");
  fs::permissions(tmp.path(), fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(locked, fs::perms::none);
  const auto seen = testing::run_unprivileged(
      [&] { return std::to_string(browse_code_root(config_for(locked)).size()); });
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_EQ(seen, "0");
}

// A walk started below the root reports paths relative to the root, and a
// depth already at the limit looks no further than its own children.
TEST(FindRepositories, PathsStayRelativeToTheRootAndDepthCounts) {
  TempDir tmp;
  const fs::path code = tmp / "code";
  fs::create_directories(code / "team/api/.git");
  fs::create_directories(code / "team/group/web/.git");
  std::vector<std::string> out;
  EXPECT_FALSE(find_repositories(code, code / "team", 2, out));
  EXPECT_EQ(out, (std::vector<std::string>{"team/api", "team/group/web"}));
  out.clear();
  EXPECT_FALSE(find_repositories(code, code / "team", kBrowseDepth, out));
  EXPECT_EQ(out, (std::vector<std::string>{"team/api"}));
}

}  // namespace
}  // namespace qm::repos

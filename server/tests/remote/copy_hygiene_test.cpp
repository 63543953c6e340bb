// The cleaning of a fresh copy: the configuration allow-list, hooks and
// per-worktree configuration gone, and copies that borrow from elsewhere
// refused. On local folders, then on a hostile repository synced from sshd.
#include "remote/copy_hygiene.h"

#include <gtest/gtest.h>

#include "remote/sync_fixture.h"
#include "support/git_fixture.h"
#include "support/temp_dir.h"

namespace qm::remote {
namespace {

namespace fs = std::filesystem;
using testing::GitRepo;
using testing::TempDir;
using testing::write_file;

TEST(ConfigKeyKept, TheAllowList) {
  // A key is a section, for some sections a name, and a last part. The name may hold dots: in
  // remote.my.dotted.name.fetch it is my.dotted.name. CORE.FileMode shows that case is ignored.
  // url is kept under a named remote, yet remote.url, which has no name, and core.url are not; a
  // key outside the list, or one without a dot, is dropped.
  const std::pair<const char*, bool> cases[] = {
      {"core.repositoryformatversion", true},
      {"core.bare", true},
      {"CORE.FileMode", true},
      {"core.symlinks", true},
      {"core.ignorecase", true},
      {"extensions.objectformat", true},
      {"remote.origin.url", true},
      {"remote.my.dotted.name.fetch", true},
      {"branch.main.remote", true},
      {"branch.feature/x.merge", true},
      {"core.fsmonitor", false},
      {"core.hookspath", false},
      {"core.pager", false},
      {"core.sshcommand", false},
      {"diff.external", false},
      {"filter.lfs.smudge", false},
      {"include.path", false},
      {"includeif.gitdir:/x.path", false},
      {"remote.origin.uploadpack", false},
      {"remote.url", false},
      {"core.url", false},
      {"extensions.worktreeconfig", false},
      {"branch.main.rebase", false},
      {"core", false},
  };
  for (const auto& [key, kept] : cases) EXPECT_EQ(config_key_kept(key), kept) << key;
}

class CleanCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("f.txt", "f\n");
    repo.commit_all("one");
  }
  // The text becomes the message of the failure when the copy is refused, which the refusal cases
  // compare.
  Outcome<std::monostate> clean() { return clean_copy(repo.path(), "refused"); }
  // The git directory of a fresh repository nested in the copy.
  fs::path nested_git() const {
    // Creates the repository on disk and returns its path, so a case calls it once, and `nest` is
    // removed before the next case.
    GitRepo nested(repo.path() / "nest");
    nested.write("n.txt", "n\n");
    nested.commit_all("n");
    return nested.path() / ".git";
  }
  // Adds what would run a program, or change where git reads, to `git_dir`.
  static void make_hostile(const fs::path& git_dir) {
    // git runs inside the git directory and is given the file by name, so the settings land in
    // exactly this config, also where git would use a shared one, as for a linked worktree.
    GitRepo(git_dir, false).git("config --file config filter.evil.clean 'touch /nonexistent/x'");
    GitRepo(git_dir, false).git("config --file config core.worktree /");
    write_file(git_dir / "config.worktree", "[core]\n\tsparseCheckout = true\n");
    write_file(git_dir / "hooks/post-checkout", "#!/bin/sh\n");
  }
  TempDir tmp;
  GitRepo repo{tmp / "copy"};
  GitRepo other{tmp / "other"};
};

TEST_F(CleanCopyTest, KeepsOnlyWhatReadingNeedsWithoutTouchingSharedFiles) {
  repo.git("config core.fsmonitor 'touch /nonexistent/x'");
  // Quotes in a value, and in the branch name below, have to be escaped in the config file. A
  // rewrite that copies them bare would change the value or leave a file git cannot parse.
  repo.git("config remote.origin.url 'https://example.com/a \"b\".git'");
  repo.git("config 'branch.feat/\"q\".merge' refs/heads/feat");
  // Last: git itself would read the included file from here on.
  testing::write_file(repo.path() / ".git/config", testing::read_file(repo.path() / ".git/config") +
                                                       "[include]\n\tpath = /etc/passwd\n");
  write_file(repo.path() / ".git/config.worktree", "[core]\n\tworktree = /\n");
  // A hard link shares the config with an "installed copy": it must not change.
  const fs::path shared = tmp / "installed-config";
  // Both names share one file until one of them is replaced. Rewriting the config in place would
  // change the other name too, so the cleaning has to put a new file in its place.
  fs::create_hard_link(repo.path() / ".git/config", shared);
  const std::string before = testing::read_file(shared);

  ASSERT_EQ(failure_of(clean()), nullptr);
  EXPECT_EQ(testing::read_file(shared), before);
  EXPECT_FALSE(fs::exists(repo.path() / ".git/hooks"));
  EXPECT_FALSE(fs::exists(repo.path() / ".git/config.worktree"));
  // The whole list is compared, so one surviving key fails the test, such as core.fsmonitor or
  // include.path, and so does one lost key or a wrongly escaped quote.
  EXPECT_EQ(repo.git("config --list --file .git/config"),
            "core.repositoryformatversion=0\n"
            "core.filemode=true\n"
            "core.bare=false\n"
            "remote.origin.url=https://example.com/a \"b\".git\n"
            "branch.feat/\"q\".merge=refs/heads/feat");
  // The reduced config still serves git, and the committed file reads as unchanged.
  EXPECT_EQ(repo.git("status --porcelain"), "");
}

TEST_F(CleanCopyTest, RefusesCopiesThatBorrowFromOutside) {
  other.write("o.txt", "o\n");
  other.commit_all("o");
  const std::string other_objects = (other.path() / ".git/objects").string();
  struct Case {
    const char* name;
    std::function<void()> make;
    bool refused;
  } cases[] = {
      {"absolute alternates outside",
       [&] { write_file(repo.path() / ".git/objects/info/alternates", other_objects + "\n"); },
       true},
      {"relative alternates outside",
       [&] {
         // git resolves a relative entry from the objects folder: three steps up from
         // copy/.git/objects is the temp folder, so this names other/.git/objects. The case below
         // goes two steps up and stays in the copy.
         write_file(repo.path() / ".git/objects/info/alternates", "../../../other/.git/objects\n");
       },
       true},
      {"alternates inside",
       [&] {
         fs::create_directories(repo.path() / "extra/objects");
         write_file(repo.path() / ".git/objects/info/alternates", "# note\n../../extra/objects\n");
       },
       false},
      {"commondir outside",
       [&] { write_file(repo.path() / ".git/commondir", (other.path() / ".git").string() + "\n"); },
       true},
      {"a link out of .git",
       [&] {
         fs::create_directory_symlink(other.path() / ".git/refs", repo.path() / ".git/borrowed");
       },
       true},
      {"a link inside the copy",
       [&] { fs::create_symlink(repo.path() / "f.txt", repo.path() / ".git/inside-link"); }, false},
      // The same rules for every git directory deeper in the copy.
      {"commondir of a nested repository outside",
       [&] { write_file(nested_git() / "commondir", (other.path() / ".git").string() + "\n"); },
       true},
      {"alternates of a nested repository outside",
       [&] { write_file(nested_git() / "objects/info/alternates", other_objects + "\n"); }, true},
      {"a link out of a nested repository's git directory",
       [&] { fs::create_directory_symlink(other.path() / ".git/refs", nested_git() / "borrowed"); },
       true},
      {"a link out of a submodule's git directory",
       [&] {
         // Made by hand: a HEAD file and a link for the objects, in a folder not named .git.
         fs::create_directories(repo.path() / ".git/modules/sub");
         write_file(repo.path() / ".git/modules/sub/HEAD", "ref: refs/heads/main\n");
         fs::create_directory_symlink(other.path() / ".git/objects",
                                      repo.path() / ".git/modules/sub/objects");
       },
       true},
      {"commondir outside, in a git directory a \".git\" file names",
       [&] {
         // sep/.git is a file that points to .store. The folder's own name gives no hint, so the
         // cleaning has to follow the file to find its commondir.
         const fs::path store = repo.path() / ".store";
         repo.git("init -q --separate-git-dir " + testing::shell_quote(store.string()) + " sep");
         write_file(store / "commondir", (other.path() / ".git").string() + "\n");
       },
       true},
      {"a nested repository that borrows nothing", [&] { nested_git(); }, false},
  };
  for (const Case& c : cases) {
    // The cases share one repository, so the traces of the last one go first, or a refused case
    // would make the next one refused as well. fs::remove takes away a link and not its target,
    // and does not mind a missing path.
    fs::remove(repo.path() / ".git/objects/info/alternates");
    fs::remove(repo.path() / ".git/commondir");
    fs::remove(repo.path() / ".git/borrowed");
    fs::remove(repo.path() / ".git/inside-link");
    for (const char* made : {"nest", ".git/modules", ".store", "sep"}) {
      fs::remove_all(repo.path() / made);
    }
    c.make();
    const auto got = clean();
    if (c.refused) {
      // Stops here on success, where the next line would dereference a null failure.
      ASSERT_NE(failure_of(got), nullptr) << c.name;
      EXPECT_EQ(*failure_of(got), (SourceFailure{"refused", SourceStatus::offline})) << c.name;
    } else {
      EXPECT_EQ(failure_of(got), nullptr) << c.name;
    }
  }
}

TEST_F(CleanCopyTest, EveryGitDirectoryInTheCopyIsCleanedAlike) {
  using testing::shell_quote;
  GitRepo module_source{tmp / "module-source"};
  module_source.write("m.txt", "m\n");
  module_source.commit_all("m");
  const std::string url = shell_quote(module_source.path().string());
  // Newer versions of git refuse to clone a submodule from a local path unless the file protocol
  // is allowed.
  repo.git("-c protocol.file.allow=always submodule add -q " + url + " sub");
  // A name with a slash puts the git directory one level deeper, at .git/modules/libs/deep.
  repo.git("-c protocol.file.allow=always submodule add -q " + url + " libs/deep");
  repo.commit_all("modules");
  GitRepo nested{repo.path() / "a/b"};
  nested.write("b.txt", "b\n");
  nested.commit_all("b");
  repo.git("worktree add -q inside-wt -b inside");
  // The administrative folder of this worktree lies in .git/worktrees, but its checkout is outside
  // the copy; the cleaning has to drop that folder and leave the checkout's .git file alone.
  repo.git("worktree add -q " + shell_quote((tmp / "outside-wt").string()) + " -b outside");
  repo.git("init -q --separate-git-dir " + shell_quote((repo.path() / ".store").string()) + " sep");
  other.write("o.txt", "o\n");
  other.commit_all("o");
  const std::string other_config = testing::read_file(other.path() / ".git/config");
  // ".git" files and links that lead out of the copy, or name nothing git can use.
  write_file(repo.path() / "escape/.git", "gitdir: " + (other.path() / ".git").string() + "\n");
  fs::create_directories(repo.path() / "linked");
  fs::create_directory_symlink(other.path() / ".git", repo.path() / "linked/.git");
  write_file(repo.path() / "junk/.git", "not a git file\n");

  const fs::path git_dirs[] = {
      repo.path() / ".git",
      repo.path() / ".git/modules/sub",
      repo.path() / ".git/modules/libs/deep",
      repo.path() / "a/b/.git",
      repo.path() / ".git/worktrees/inside-wt",
      repo.path() / ".store",
  };
  // Done after the setup, because core.worktree set to / would send later git commands in these
  // repositories to the wrong files.
  for (const fs::path& dir : git_dirs) make_hostile(dir);

  ASSERT_EQ(failure_of(clean()), nullptr);
  for (const fs::path& dir : git_dirs) {
    const std::string config = GitRepo(dir, false).git("config --file config --list --show-origin");
    EXPECT_EQ(config.find("filter."), std::string::npos) << dir << "\n" << config;
    EXPECT_EQ(config.find("core.worktree"), std::string::npos) << dir << "\n" << config;
    EXPECT_FALSE(fs::exists(dir / "config.worktree")) << dir;
    EXPECT_FALSE(fs::exists(dir / "hooks")) << dir;
  }
  for (const char* gone :
       {".git/worktrees/outside-wt", "escape/.git", "linked/.git", "junk/.git"}) {
    // symlink_status looks at the link linked/.git itself, so it has to be gone and not merely
    // dangling.
    EXPECT_FALSE(fs::exists(fs::symlink_status(repo.path() / gone))) << gone;
  }
  // These .git files lead to git directories inside the copy, so their checkouts still need them.
  for (const char* kept : {"sub/.git", "libs/deep/.git", "inside-wt/.git", "sep/.git"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(repo.path() / kept))) << kept;
  }
  // Each checkout in the copy still reads as before.
  for (const char* checkout : {".", "sub", "libs/deep", "a/b", "inside-wt", "sep"}) {
    // The exit code is what counts, not the output, since the top repository may list nested
    // folders as untracked.
    const testing::CommandResult status =
        GitRepo(repo.path() / checkout, false).try_git("status --porcelain");
    EXPECT_EQ(status.exit_code, 0) << checkout << ": " << status.out;
  }
  EXPECT_EQ(GitRepo(repo.path() / "sub", false).git("show HEAD:m.txt"), "m");
  // What lies outside is never touched.
  EXPECT_EQ(testing::read_file(other.path() / ".git/config"), other_config);
  EXPECT_TRUE(fs::is_regular_file(tmp / "outside-wt/.git"));
}

TEST_F(SyncTest, AHostileRepositoryRunsNothingHere) {
  const auto got = sync("hostile");
  ASSERT_EQ(failure_of(got), nullptr) << failure(got).message;
  const fs::path copy = std::get<fs::path>(got);
  EXPECT_FALSE(fs::exists(copy / ".git/hooks"));
  EXPECT_FALSE(fs::exists(copy / ".git/config.worktree"));
  const std::string kept_config = git_in(copy, "config --list --file .git/config");
  EXPECT_NE(kept_config.find("remote.origin.url=https://example.com/hostile.git"),
            std::string::npos);
  EXPECT_NE(kept_config.find("branch.main.remote=origin"), std::string::npos);
  // Parts of key names, searched in the whole listing, so a trace of them in a key or a value
  // fails.
  for (const char* gone : {"fsmonitor", "external", "pager"}) {
    EXPECT_EQ(kept_config.find(gone), std::string::npos) << kept_config;
  }
  // Local git in the copy: status, diff and a commit would each have run the
  // host's programs or hooks.
  EXPECT_EQ(git_in(copy, "status --porcelain"), " M h.txt");
  EXPECT_NE(git_in(copy, "diff").find("+two"), std::string::npos);
  // -a stages the change and makes a real commit, the step at which commit hooks would run;
  // signing is off so that no key is needed.
  git_in(copy, "-c commit.gpgsign=false commit -qam local");
  EXPECT_FALSE(fs::exists(harness->hostile_marker()));
  // The host's own repository, read by the host's git, would have run them.
  git_in(harness->remote_root() / "hostile", "status --porcelain");
  // The counter-check creates the marker, so it has to come last. Without it, a marker that can
  // never appear would let the check above pass for nothing.
  EXPECT_TRUE(fs::exists(harness->hostile_marker()));
}

TEST_F(SyncTest, FilterDriversOfSubmodulesAndNestedRepositoriesRunNothingHere) {
  const auto got = sync("nested");
  ASSERT_EQ(failure_of(got), nullptr) << failure(got).message;
  const fs::path copy = std::get<fs::path>(got);
  for (const char* config_file : {".git/modules/sub/config", "a/b/.git/config"}) {
    EXPECT_EQ(testing::read_file(copy / config_file).find("evil"), std::string::npos)
        << config_file;
  }
  // git in the copy, and git inside its submodule and nested repository, each
  // reading the files their filters claim.
  git_in(copy, "status --porcelain");
  git_in(copy, "diff --stat");
  for (const char* inner : {"sub", "a/b"}) {
    git_in(copy / inner, "status --porcelain");
    git_in(copy / inner, "diff");
  }
  // Must be checked before the host's git runs below, which creates the marker.
  EXPECT_FALSE(fs::exists(harness->hostile_marker()));
  // On the host the same reading runs them.
  git_in(harness->remote_root() / "nested/a/b", "status --porcelain");
  EXPECT_TRUE(fs::exists(harness->hostile_marker()));
}

TEST_F(SyncTest, ANestedGitDirectoryBorrowingFromOutsideRefusesTheCopy) {
  const auto got = sync("common-link");
  EXPECT_EQ(failure(got),
            (SourceFailure{"common-link is not a self-contained Git checkout on the SSH source",
                           SourceStatus::offline}));
  // A refusal leaves neither the copy nor a half-made folder whose name starts with .sync- behind.
  EXPECT_FALSE(fs::exists(source_folder() / "common-link"));
  EXPECT_TRUE(leftovers(".sync-").empty());
}

}  // namespace
}  // namespace qm::remote

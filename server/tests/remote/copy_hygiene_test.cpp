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
  Outcome<std::monostate> clean() { return clean_copy(repo.path(), "refused"); }
  TempDir tmp;
  GitRepo repo{tmp / "copy"};
  GitRepo other{tmp / "other"};
};

TEST_F(CleanCopyTest, KeepsOnlyWhatReadingNeedsWithoutTouchingSharedFiles) {
  repo.git("config core.fsmonitor 'touch /nonexistent/x'");
  repo.git("config remote.origin.url 'https://example.com/a \"b\".git'");
  repo.git("config 'branch.feat/\"q\".merge' refs/heads/feat");
  // Last: git itself would read the included file from here on.
  testing::write_file(repo.path() / ".git/config", testing::read_file(repo.path() / ".git/config") +
                                                       "[include]\n\tpath = /etc/passwd\n");
  write_file(repo.path() / ".git/config.worktree", "[core]\n\tworktree = /\n");
  // A hard link shares the config with an "installed copy": it must not change.
  const fs::path shared = tmp / "installed-config";
  fs::create_hard_link(repo.path() / ".git/config", shared);
  const std::string before = testing::read_file(shared);

  ASSERT_EQ(failure_of(clean()), nullptr);
  EXPECT_EQ(testing::read_file(shared), before);
  EXPECT_FALSE(fs::exists(repo.path() / ".git/hooks"));
  EXPECT_FALSE(fs::exists(repo.path() / ".git/config.worktree"));
  EXPECT_EQ(repo.git("config --list --file .git/config"),
            "core.repositoryformatversion=0\n"
            "core.filemode=true\n"
            "core.bare=false\n"
            "remote.origin.url=https://example.com/a \"b\".git\n"
            "branch.feat/\"q\".merge=refs/heads/feat");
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
  };
  for (const Case& c : cases) {
    fs::remove(repo.path() / ".git/objects/info/alternates");
    fs::remove(repo.path() / ".git/commondir");
    fs::remove(repo.path() / ".git/borrowed");
    fs::remove(repo.path() / ".git/inside-link");
    c.make();
    const auto got = clean();
    if (c.refused) {
      ASSERT_NE(failure_of(got), nullptr) << c.name;
      EXPECT_EQ(*failure_of(got), (SourceFailure{"refused", SourceStatus::offline})) << c.name;
    } else {
      EXPECT_EQ(failure_of(got), nullptr) << c.name;
    }
  }
}

TEST_F(SyncTest, AHostileRepositoryRunsNothingHere) {
  const auto got = sync("hostile");
  ASSERT_EQ(failure_of(got), nullptr) << failure(got).message;
  const fs::path copy = std::get<fs::path>(got);
  EXPECT_FALSE(fs::exists(copy / ".git/hooks"));
  EXPECT_FALSE(fs::exists(copy / ".git/config.worktree"));
  const std::string config = git_in(copy, "config --list --file .git/config");
  EXPECT_NE(config.find("remote.origin.url=https://example.com/hostile.git"), std::string::npos);
  EXPECT_NE(config.find("branch.main.remote=origin"), std::string::npos);
  for (const char* gone : {"fsmonitor", "external", "pager"}) {
    EXPECT_EQ(config.find(gone), std::string::npos) << config;
  }
  // Local git in the copy: status, diff and a commit would each have run the
  // host's programs or hooks.
  EXPECT_EQ(git_in(copy, "status --porcelain"), " M h.txt");
  EXPECT_NE(git_in(copy, "diff").find("+two"), std::string::npos);
  git_in(copy, "-c commit.gpgsign=false commit -qam local");
  EXPECT_FALSE(fs::exists(harness->hostile_marker()));
  // The host's own repository, read by the host's git, would have run them.
  git_in(harness->remote_root() / "hostile", "status --porcelain");
  EXPECT_TRUE(fs::exists(harness->hostile_marker()));
}

}  // namespace
}  // namespace qm::remote

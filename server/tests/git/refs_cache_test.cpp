// The cached refs reading gives what a full direct reading gives, after every
// way git and a person change refs.
#include "git/refs_cache.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "support/git_fixture.h"
#include "support/temp_dir.h"

namespace qm::git {
namespace {

namespace fs = std::filesystem;

struct Step {
  const char* name;
  // Shell text run in the repository folder (git is the fixture's git).
  std::string command;
  // A file event under refs/ would have come: the poller forces a full read.
  bool touched_in_place = false;
};

TEST(RefsCache, SameAnswersAsAFullReadAfterEveryKindOfEdit) {
  testing::TempDir dir;
  testing::GitRepo repo(dir / "repo");
  repo.write("a.txt", "a\n");
  const std::string first = repo.commit_all("first");
  repo.write("a.txt", "b\n");
  const std::string second = repo.commit_all("second");
  const std::string git = testing::git_fixture_env(dir.path()) + " git ";
  const fs::path refs = repo.path() / ".git/refs";

  const std::vector<Step> steps = {
      {"nothing yet", "true"},
      {"a branch", git + "branch feature"},
      {"a nested branch", git + "branch team/alice/topic " + first},
      {"a branch moved", git + "update-ref refs/heads/feature " + first},
      {"a remote ref", git + "update-ref refs/remotes/origin/main " + second},
      {"a commit", "echo c > a.txt && " + git + "commit -qam third"},
      {"switch", git + "switch -q feature"},
      {"detached", git + "switch -q --detach " + second},
      {"back", git + "switch -q main"},
      {"pack everything", git + "pack-refs --all"},
      {"a packed ref moved loose", git + "update-ref refs/heads/feature " + second},
      {"a packed ref deleted", git + "branch -D team/alice/topic"},
      {"a nested folder emptied", git + "update-ref -d refs/remotes/origin/main"},
      {"a branch deleted", git + "branch -D feature"},
      {"a lock file left", "echo " + first + " > .git/refs/heads/stale.lock"},
      {"by hand, new file", "echo " + first + " > .git/refs/heads/hand"},
      {"by hand, in place", "printf '" + second + "\\n' > .git/refs/heads/hand", true},
      {"by hand, packed-refs rewritten",
       "echo '" + first + " refs/heads/packed-only' >> .git/packed-refs"},
      {"by hand, HEAD", "echo 'ref: refs/heads/hand' > .git/HEAD"},
      {"by hand, folder of refs removed", "rm -rf .git/refs/heads/team"},
  };
  RefsCache cache;
  GitDirs dirs = *find_git_dir(repo.path());
  for (const Step& step : steps) {
    testing::run_shell_ok("cd " + testing::shell_quote(repo.path().string()) + " && " +
                          step.command);
    RefsCache::Result got = cache.read(dirs, step.touched_in_place);
    std::optional<RefsSnapshot> want = read_refs_from_files(dirs);
    ASSERT_TRUE(want) << step.name;
    ASSERT_TRUE(got.snapshot) << step.name;
    EXPECT_EQ(*got.snapshot, *want) << step.name;
    // Nothing moved since: the same snapshot again, marked unchanged.
    RefsCache::Result again = cache.read(dirs, false);
    EXPECT_EQ(*again.snapshot, *want) << step.name;
  }
}

// Writes `content` to the file `leaf` below `names`, a chain of folders made
// from `top` by descriptors, so the whole path may be longer than a path the
// kernel takes in one call.
void write_below(const fs::path& top, const std::vector<std::string>& names,
                 const std::string& leaf, const std::string& content) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (const std::string& name : names) {
    ASSERT_TRUE(::mkdirat(fd, name.c_str(), 0755) == 0 || errno == EEXIST) << name;
    const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(child, 0) << name;
    fd = child;
  }
  const int file = ::openat(fd, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::close(fd);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(file);
}

// The cache and the full read walk refs folders by one walk: the same depth
// limit, no link followed below refs/heads (a loop never ends a read), no pipe
// opened, and folders reached by descriptor, so a nest whose path is longer
// than the kernel takes whole is read by both alike.
TEST(RefsCache, WalksRefsFoldersExactlyAsTheFullReadDoes) {
  testing::TempDir dir;
  testing::GitRepo repo(dir / "repo");
  repo.write("a.txt", "a\n");
  const std::string id = repo.commit_all("first");
  const fs::path heads = repo.path() / ".git/refs/heads";

  std::vector<std::string> short_names, long_names;
  for (int i = 1; i <= 17; ++i) {
    short_names.push_back("d" + std::to_string(i));
    long_names.push_back(std::string(255, static_cast<char>('a' + i)));
  }
  auto ref_name = [](const std::vector<std::string>& names, std::size_t levels) {
    std::string name = "refs/heads";
    for (std::size_t i = 0; i < levels; ++i) name += "/" + names[i];
    return name + "/leaf";
  };
  std::vector<std::string> upto16(short_names.begin(), short_names.begin() + 16);
  write_below(heads, upto16, "leaf", id + "\n");
  write_below(heads, short_names, "leaf", id + "\n");
  // Sixteen levels of the longest names: a path longer than the kernel takes.
  std::vector<std::string> long16(long_names.begin(), long_names.begin() + 16);
  write_below(heads, long16, "leaf", id + "\n");
  write_below(heads, long_names, "leaf", id + "\n");
  fs::create_directory_symlink(".", heads / "loop");
  fs::create_directory_symlink(heads / "d1", heads / "to-d1");
  ASSERT_EQ(::mkfifo((heads / "pipe").c_str(), 0644), 0);

  const GitDirs dirs = *find_git_dir(repo.path());
  const std::optional<RefsSnapshot> full = read_refs_from_files(dirs);
  ASSERT_TRUE(full);
  const std::map<std::string, std::string> want = {
      {"refs/heads/main", id},
      {ref_name(short_names, 16), id},
      {ref_name(long_names, 16), id},
  };
  EXPECT_EQ(full->refs, want);

  RefsCache cache;
  for (const bool force : {true, false}) {
    RefsCache::Result got = cache.read(dirs, force);
    ASSERT_TRUE(got.snapshot) << force;
    EXPECT_EQ(got.snapshot->refs, want) << force;
  }
}

TEST(RefsCache, AYoungFolderStampIsReadAgainEvenWhenItLooksTheSame) {
  testing::TempDir dir;
  testing::GitRepo repo(dir / "repo");
  repo.write("a.txt", "a\n");
  const std::string first = repo.commit_all("first");
  repo.write("a.txt", "b\n");
  const std::string second = repo.commit_all("second");
  GitDirs dirs = *find_git_dir(repo.path());
  const fs::path heads = repo.path() / ".git/refs/heads";

  RefsCache cache;
  repo.git("branch side " + first);
  // A stamp that is not yet older than the granularity (dated ahead, so the
  // test does not race the clock).
  struct timespec ahead;
  ::clock_gettime(CLOCK_REALTIME, &ahead);
  ahead.tv_sec += 3600;
  const struct timespec times[2] = {ahead, ahead};
  ASSERT_EQ(::utimensat(AT_FDCWD, heads.c_str(), times, 0), 0);
  ASSERT_TRUE(cache.read(dirs, false).snapshot);
  // A coarse clock would give the folder the same stamp after a rename within
  // the same tick; put the stamp back to make it so here.
  repo.git("update-ref refs/heads/side " + second);
  ASSERT_EQ(::utimensat(AT_FDCWD, heads.c_str(), times, 0), 0);

  RefsCache::Result got = cache.read(dirs, false);
  EXPECT_FALSE(got.unchanged);
  EXPECT_EQ(got.snapshot->refs.at("refs/heads/side"), second);
}

TEST(RefsCache, NothingMovedGivesTheSameSnapshot) {
  testing::TempDir dir;
  testing::GitRepo repo(dir / "repo");
  repo.write("a.txt", "a\n");
  repo.commit_all("first");
  GitDirs dirs = *find_git_dir(repo.path());
  // Back-date the folders so their stamps are old enough to trust.
  for (const char* p : {".git/refs/heads", ".git/refs/remotes", ".git/refs"}) {
    fs::create_directories(repo.path() / p);
    const struct timespec old[2] = {{1000, 0}, {1000, 0}};
    ::utimensat(AT_FDCWD, (repo.path() / p).c_str(), old, 0);
  }
  RefsCache cache;
  RefsCache::Result first = cache.read(dirs, false);
  RefsCache::Result second = cache.read(dirs, false);
  EXPECT_TRUE(second.unchanged);
  EXPECT_EQ(first.snapshot.get(), second.snapshot.get());
}

// A full read (forced by a change under refs/, or by the period) of refs at
// rest compares packed-refs' stamp before it parses anything, and gives the
// very snapshot it gave before: the poller then neither parses nor copies
// hundreds of thousands of packed refs again. What did move is still read.
TEST(RefsCache, AFullReadOfRefsAtRestParsesNothingAndGivesTheSameSnapshot) {
  testing::TempDir dir;
  testing::GitRepo repo(dir / "repo");
  repo.write("a.txt", "a\n");
  const std::string first = repo.commit_all("first");
  const std::string second = repo.commit_all("second");
  for (const char* name : {"one", "two", "three"})
    repo.git(std::string("branch ") + name + " " + first);
  repo.git("pack-refs --all");
  repo.git("branch loose " + first);
  const GitDirs dirs = *find_git_dir(repo.path());
  auto back_date = [&] {
    testing::run_shell_ok("cd " + testing::shell_quote(repo.path().string()) +
                          "/.git && touch -d 2020-01-01 . HEAD packed-refs refs refs/heads "
                          "refs/heads/loose refs/tags");
  };
  back_date();

  RefsCache cache;
  const RefsCache::Result start = cache.read(dirs, false);
  ASSERT_TRUE(start.snapshot);
  EXPECT_EQ(cache.packed_parses(), 1u);
  for (int i = 0; i < 3; ++i) {
    const RefsCache::Result full = cache.read(dirs, true);
    EXPECT_TRUE(full.unchanged) << i;
    EXPECT_EQ(full.snapshot.get(), start.snapshot.get()) << i;
  }
  EXPECT_EQ(cache.packed_parses(), 1u);

  struct Change {
    const char* name;
    std::string command;
    std::size_t parses;  // of packed-refs, since the start
  };
  const std::vector<Change> changes = {
      {"a loose ref in place", "printf '" + second + "\\n' > .git/refs/heads/loose", 1},
      {"a packed ref moved", "git update-ref refs/heads/two " + second, 1},
      {"packed-refs rewritten by git", "git pack-refs --all", 2},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    testing::run_shell_ok("cd " + testing::shell_quote(repo.path().string()) + " && " +
                          testing::git_fixture_env(dir.path()) + " " + c.command);
    back_date();
    const RefsCache::Result got = cache.read(dirs, true);
    EXPECT_FALSE(got.unchanged);
    ASSERT_TRUE(got.snapshot);
    EXPECT_EQ(*got.snapshot, *read_refs_from_files(dirs));
    EXPECT_EQ(cache.packed_parses(), c.parses);
    const RefsCache::Result again = cache.read(dirs, true);
    EXPECT_TRUE(again.unchanged);
    EXPECT_EQ(again.snapshot.get(), got.snapshot.get());
    EXPECT_EQ(cache.packed_parses(), c.parses);
  }
}

// Stamps tell what moved and what came into the git directory; a ref written
// in place keeps every stamp, and only a new count of in-place edits makes the
// shared cache read it.
TEST(RefsCache, StampsSayWhetherTheLastAnswerHoldsAndEditCountsForceAFullRead) {
  testing::TempDir dir;
  testing::GitRepo repo(dir / "repo");
  repo.write("a.txt", "a\n");
  const std::string first = repo.commit_all("first");
  const std::string second = repo.commit_all("second");
  repo.git("branch side " + first);
  repo.git("pack-refs --all");
  repo.git("branch loose " + first);
  const GitDirs dirs = *find_git_dir(repo.path());
  auto back_date = [&] {
    for (const char* p : {".git", ".git/HEAD", ".git/packed-refs", ".git/refs", ".git/refs/heads",
                          ".git/refs/heads/loose", ".git/refs/tags", ".git/refs/remotes",
                          ".git/refs/remotes/origin"}) {
      if (!fs::exists(repo.path() / p)) continue;
      const struct timespec old[2] = {{1000, 0}, {1000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (repo.path() / p).c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << p;
    }
  };
  back_date();
  RefsCache cache;
  EXPECT_FALSE(cache.still_current());  // nothing read yet
  cache.read(dirs, false);
  EXPECT_TRUE(cache.still_current());

  struct Change {
    const char* name;
    std::string command;
  };
  const std::vector<Change> changes = {
      {"a branch", "git branch fresh"},
      {"an operation's state file", "echo " + first + " > .git/MERGE_HEAD"},
      {"an index lock", "touch .git/index.lock"},
      {"HEAD in place", "printf 'ref: refs/heads/side\\n' > .git/HEAD"},
      {"packed-refs in place", "echo '" + second + " refs/heads/extra' >> .git/packed-refs"},
      {"a remote-tracking folder", "mkdir -p .git/refs/remotes/origin"},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    testing::run_shell_ok("cd " + repo.path().string() + " && " +
                          testing::git_fixture_env(dir.path()) + " " + c.command);
    EXPECT_FALSE(cache.still_current());
    testing::run_shell_ok("rm -f " + (repo.path() / ".git/MERGE_HEAD").string() + " " +
                          (repo.path() / ".git/index.lock").string());
    back_date();
    cache.read(dirs, false);
    EXPECT_TRUE(cache.still_current());
  }

  // A loose ref written in place: the stamps cannot tell.
  SharedRefsCache shared;
  EXPECT_EQ(shared.read(dirs, 0)->refs.at("refs/heads/loose"), first);
  testing::write_file(repo.path() / ".git/refs/heads/loose", second + "\n");
  back_date();
  EXPECT_EQ(shared.read(dirs, 0)->refs.at("refs/heads/loose"), first);
  EXPECT_EQ(shared.read(dirs, 1)->refs.at("refs/heads/loose"), second);
}

}  // namespace
}  // namespace qm::git

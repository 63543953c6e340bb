// The server's own readers of a git directory (HEAD, loose refs, packed-refs,
// the remote's HEAD) never open an entry that is not a regular file: a FIFO
// put there would stall a reader that waits for its writer, and opening a
// device may act on it. Whether an open happened is seen through inotify,
// which queues an open event during the open call itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "git/branches.h"
#include "git/ref_files.h"
#include "git/refs.h"
#include "git/refs_cache.h"
#include "os/unique_fd.h"
#include "support/git_fixture.h"
#include "support/temp_dir.h"

namespace qm::git {
namespace {

namespace fs = std::filesystem;

// Counts the opens of one path from now on.
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_TRUE(fd_);
    EXPECT_GE(::inotify_add_watch(fd_.get(), path.c_str(), IN_OPEN), 0) << path;
  }
  // Opens since the last call; the events of a finished open are all queued.
  std::size_t opens() {
    std::size_t n = 0;
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
      if (got <= 0) return n;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        n += (event->mask & IN_OPEN) != 0;
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
    }
  }

 private:
  os::UniqueFd fd_;
};

TEST(GitDirFifo, ReadersOfRefsHeadAndPackedRefsNeverOpenAFifo) {
  testing::TempDir dir;
  testing::GitRepo repo(dir / "repo");
  repo.write("a.txt", "a\n");
  const std::string first = repo.commit_all("first");
  repo.git("branch packed");
  repo.git("pack-refs --all");
  repo.git("branch loose");
  const fs::path git_dir = repo.path() / ".git";
  const GitDirs dirs = *find_git_dir(repo.path());

  struct Case {
    const char* name;
    const char* entry;  // in the git directory, made a FIFO
    std::function<void()> read;
  };
  const Case cases[] = {
      {"HEAD, direct reading", "HEAD", [&] { EXPECT_FALSE(read_refs_from_files(dirs)); }},
      {"HEAD, cached reading", "HEAD", [&] { EXPECT_FALSE(RefsCache().read(dirs, true).snapshot); }},
      {"a loose ref, direct reading", "refs/heads/fifo",
       [&] {
         const auto got = read_refs_from_files(dirs);
         ASSERT_TRUE(got);
         EXPECT_FALSE(got->refs.contains("refs/heads/fifo"));
         EXPECT_EQ(got->refs.at("refs/heads/loose"), first);
       }},
      {"a loose ref, cached reading", "refs/heads/fifo",
       [&] {
         const auto got = RefsCache().read(dirs, true).snapshot;
         ASSERT_TRUE(got);
         EXPECT_FALSE(got->refs.contains("refs/heads/fifo"));
       }},
      {"a loose ref, one ref's reading", "refs/heads/fifo",
       [&] {
         EXPECT_NE(read_ref_from_files(repo.path(), "refs/heads/fifo").presence,
                   RefPresence::Found);
       }},
      {"packed-refs, direct reading", "packed-refs",
       [&] {
         const auto got = read_refs_from_files(dirs);
         ASSERT_TRUE(got);
         EXPECT_FALSE(got->refs.contains("refs/heads/packed"));
       }},
      {"packed-refs, cached reading", "packed-refs",
       [&] {
         const auto got = RefsCache().read(dirs, true).snapshot;
         ASSERT_TRUE(got);
         EXPECT_FALSE(got->refs.contains("refs/heads/packed"));
       }},
      {"the remote's HEAD, default branch", "refs/remotes/origin/HEAD",
       [&] {
         RefsSnapshot refs;
         refs.refs["refs/heads/main"] = first;
         default_branch_from_refs(refs, dirs.common_dir);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path entry = git_dir / c.entry;
    const fs::path kept = git_dir / "kept-aside";
    const bool existed = fs::exists(entry);
    fs::create_directories(entry.parent_path());
    if (existed) fs::rename(entry, kept);
    ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
    OpenWatch watch(entry);
    c.read();
    EXPECT_EQ(watch.opens(), 0u) << "the FIFO was opened";
    fs::remove(entry);
    if (existed) fs::rename(kept, entry);
  }
}

}  // namespace
}  // namespace qm::git

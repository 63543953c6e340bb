// The working-tree walk on fixture trees built in a temporary folder: the
// fixed entry filter, links, odd names and times, the deterministic cut at
// the limit, and the focused walk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

#include "index/scan.h"
#include "index/tree_walk.h"
#include "index/tree_walk_seams.h"
#include "support/git_fixture.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace qm::index::scan {
namespace {

using testing::GitRepo;
using testing::run_shell_ok;
using testing::shell_quote;
using testing::TempDir;
using Paths = std::vector<std::string>;

Paths paths_of(const std::vector<ScannedFile>& files) {
  Paths out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

const ScannedFile* find(const std::vector<ScannedFile>& files, const std::string& path) {
  auto it = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.path == path; });
  return it == files.end() ? nullptr : &*it;
}

// One tree with every case of the entry filter, links, a FIFO, odd names and
// an old time, inside a git repository with ignore rules of each kind.
class FixtureTree : public ::testing::Test {
 protected:
  void SetUp() override {
    run_shell_ok("cd " + shell_quote(root().string()) + R"sh( && set -e
      printf 'hello' > keep.txt
      printf 'X=1' > .env
      printf '*.log\nbuild/\n' > .gitignore
      printf 'secret.txt\n' > .git/info/exclude
      printf 's' > secret.txt; printf 'l' > debug.log
      mkdir -p build node_modules sub venv lib __pycache__ pkg Foo.noindex .noindex
      printf 'o' > build/out.o
      printf 'j' > node_modules/a.js; printf 'n' > sub/node_modules; printf 'k' > sub/kept.txt
      printf 'p' > venv/x.py; printf 'v' > lib/venv; printf 'l' > lib/lib.c
      printf 'c' > __pycache__/m.pyc; printf 'c' > pkg/__pycache__; printf 'i' > pkg/init.py
      printf 'a' > Foo.noindex/a.txt; printf 'b' > .noindex/b.txt; printf 'f' > Bar.noindex
      mkdir -p nested/.git; printf 'n' > nested/n.txt
      mkdir -p submod; printf 'gitdir: ../.git/modules/submod\n' > submod/.git; printf 's' > submod/s.txt
      mkdir -p elsewhere linked; ln -s ../elsewhere linked/.git; printf 'l' > linked/l.txt
      mkdir -p dangling; ln -s ../missing dangling/.git; printf 'd' > dangling/d.txt
      mkdir -p X/Index.noindex; printf 'x' > X/x.txt
      mkdir -p Y; printf 'i' > Y/Index.noindex; printf 'y' > Y/y.txt
      mkdir -p Z/Build/Intermediates.noindex; printf 'z' > Z/z.txt
      mkdir -p W/Build; printf 'b' > W/Build/Intermediates.noindex; printf 'w' > W/w.txt
      mkfifo fifo
      ln -s keep.txt link-file; ln -s lib link-dir; ln -s . link-self
      printf 'b' > 'a\b'
      printf 'f' > "$(printf 'bad\377.txt')"
      printf 'n' > "$(printf 'new\nline')"
      printf 'o' > old.txt; touch -m -d '1960-01-01 00:00:00 UTC' old.txt
    )sh");
  }
  std::filesystem::path root() const { return repo_.path(); }

  TempDir dir_;
  GitRepo repo_{dir_ / "repo"};
};

TEST_F(FixtureTree, ListsExactlyTheExpectedFiles) {
  auto walked = walk_files(root(), 200000);
  EXPECT_FALSE(walked.truncated);
  Paths want = {".env",
                ".gitignore",
                "Bar.noindex",
                "W/Build/Intermediates.noindex",
                "W/w.txt",
                "Y/Index.noindex",
                "Y/y.txt",
                "a/b",
                "bad\xEF\xBF\xBD.txt",
                "dangling/d.txt",
                "keep.txt",
                "lib/lib.c",
                "link-dir",
                "link-file",
                "link-self",
                "new\nline",
                "old.txt",
                "pkg/init.py",
                "sub/kept.txt"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(paths_of(walked.files), want);

  // Links are records of their own, never followed; a file's times are its own.
  struct stat st;
  ASSERT_EQ(::lstat((root() / "link-file").c_str(), &st), 0);
  EXPECT_EQ(find(walked.files, "link-file")->size, 8);  // "keep.txt"
  EXPECT_EQ(find(walked.files, "link-self")->size, 1);  // "."
  EXPECT_EQ(find(walked.files, "link-dir")->size, 3);   // "lib"
  EXPECT_EQ(find(walked.files, "keep.txt")->size, 5);
  ASSERT_EQ(::lstat((root() / "keep.txt").c_str(), &st), 0);
  const ScannedFile* keep = find(walked.files, "keep.txt");
  EXPECT_EQ(keep->mtime_ns, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec);
  EXPECT_EQ(keep->ctime_ns, st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec);
  EXPECT_EQ(find(walked.files, "old.txt")->mtime_ns, 0);
  EXPECT_GT(find(walked.files, "old.txt")->ctime_ns, 0);
}

TEST_F(FixtureTree, CutKeepsTheSmallestPathsOfTheWholeTree) {
  auto all = walk_files(root(), 200000).files;
  ASSERT_GT(all.size(), 3u);
  const Paths want_all = paths_of(all);
  struct Case {
    std::size_t limit;
    std::size_t want;
    bool truncated;
  } cases[] = {{0, 0, true},
               {1, 1, true},
               {3, 3, true},
               {all.size() - 1, all.size() - 1, true},
               {all.size(), all.size(), false},
               {all.size() + 1, all.size(), false}};
  for (const auto& c : cases) {
    auto cut = walk_files(root(), c.limit);
    EXPECT_EQ(cut.truncated, c.truncated) << c.limit;
    EXPECT_EQ(paths_of(cut.files),
              Paths(want_all.begin(), want_all.begin() + static_cast<long>(c.want)))
        << c.limit;
  }
}

TEST(WalkFiles, UnreadableOrEmptyRootGivesNothing) {
  TempDir dir;
  auto missing = walk_files(dir / "missing", 10);
  EXPECT_TRUE(missing.files.empty());
  EXPECT_FALSE(missing.truncated);
  auto empty = walk_files(dir.path(), 0);
  EXPECT_TRUE(empty.files.empty());
  EXPECT_FALSE(empty.truncated);
}

TEST(WalkFiles, UnreadableFoldersAndRuleFilesGiveNoRecordAndNoError) {
  namespace fs = std::filesystem;
  TempDir dir;
  auto root = dir / "tree";
  testing::write_file(root / "open/a.txt", "x");
  testing::write_file(root / "locked/hidden.txt", "x");
  testing::write_file(root / "rules/.ignore", "*.txt\n");
  testing::write_file(root / "rules/b.txt", "x");
  for (const auto& p : {dir.path(), root, root / "open", root / "rules"})
    fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(root / "open/a.txt", fs::perms::others_read, fs::perm_options::add);
  fs::permissions(root / "locked", fs::perms::none);
  fs::permissions(root / "rules/.ignore", fs::perms::none);
  auto seen = testing::run_unprivileged([&] {
    std::string out;
    for (const auto& f : walk_files(root, 100).files) out += f.path + ";";
    return out;
  });
  fs::permissions(root / "locked", fs::perms::owner_all);
  EXPECT_EQ(seen, "open/a.txt;rules/.ignore;rules/b.txt;");
}

TEST(WalkFocused, VisitsOnlyTheScopes) {
  TempDir dir;
  GitRepo repo(dir / "repo");
  run_shell_ok("cd " + shell_quote(repo.path().string()) + R"sh( && set -e
    mkdir -p src/deep other build node_modules/m
    printf 'build/\n*.log\n' > .gitignore
    printf a > src/a.rs; printf b > src/b.rs; printf c > src/deep/c.rs; printf o > other/o.rs
    printf x > src/x.log; printf t > top.rs; printf o > build/out.o; printf m > node_modules/m/i.js
  )sh");
  struct Case {
    const char* name;
    Paths scopes, folders, want;
  } cases[] = {
      {"file scope", {"src/a.rs"}, {"src"}, {"src/a.rs"}},
      {"folder scope", {"src"}, {}, {"src/a.rs", "src/b.rs", "src/deep/c.rs"}},
      {"deep file", {"src/deep/c.rs"}, {"src", "src/deep"}, {"src/deep/c.rs"}},
      {"two scopes", {"top.rs", "other"}, {}, {"other/o.rs", "top.rs"}},
      {"ignored file", {"src/x.log"}, {"src"}, {}},
      {"inside an ignored folder", {"build/out.o"}, {"build"}, {}},
      {"inside a filtered folder", {"node_modules/m/i.js"}, {"node_modules", "node_modules/m"}, {}},
      {"deleted", {"src/gone.rs"}, {"src"}, {}},
      {"deleted folder", {"gone"}, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths_of(walk_focused(repo.path(), c.scopes, c.folders).files), c.want) << c.name;
  }
}

// Names that become one record path: a file "dup\\x.txt" beside "dup/x.txt",
// and names that differ only in bytes that are not UTF-8. Each path is
// recorded once, by both walks, and always as the same record.
TEST(WalkFiles, NamesThatBecomeOnePathGiveOneRecord) {
  TempDir dir;
  GitRepo repo(dir / "repo");
  run_shell_ok("cd " + shell_quote(repo.path().string()) + R"sh( && set -e
    mkdir dup; printf 'one' > dup/x.txt; printf 'second' > 'dup\x.txt'
    printf 'a' > "$(printf 'n\377.txt')"; printf 'bb' > "$(printf 'n\376.txt')"
    printf 'k' > keep.txt
  )sh");
  const Paths want = {"dup/x.txt", "keep.txt", "n\xEF\xBF\xBD.txt"};
  const WalkedFiles first = walk_files(repo.path(), 100);
  EXPECT_EQ(paths_of(first.files), want);
  EXPECT_FALSE(first.truncated);
  // The smaller record of each pair, whichever the workers met first.
  EXPECT_EQ(find(first.files, "dup/x.txt")->size, 3);
  EXPECT_EQ(find(first.files, "n\xEF\xBF\xBD.txt")->size, 1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(walk_files(repo.path(), 100).files, first.files);
  const WalkedFiles focused =
      walk_focused(repo.path(), std::vector<std::string>{"dup", "n\xEF\xBF\xBD.txt"}, {});
  EXPECT_EQ(paths_of(focused.files), (Paths{"dup/x.txt", "n\xEF\xBF\xBD.txt"}));
  EXPECT_EQ(find(focused.files, "dup/x.txt")->size, 3);
}

// The folder the hook fails, and with which errno.
std::string g_failing_folder;
int g_failing_errno = 0;
int fail_one_folder(std::string_view text_path) {
  return text_path == g_failing_folder ? g_failing_errno : 0;
}

// A folder that exists but cannot be opened is reported, for every reason but
// its absence, and gives no records; the rest of the tree is walked. Root
// opens any folder, so the failure is injected at the walker's opening.
TEST(WalkFiles, FoldersThatCannotBeOpenedAreReported) {
  TempDir dir;
  GitRepo repo(dir / "repo");
  testing::write_file(repo.path() / "open/a.txt", "x");
  testing::write_file(repo.path() / "shut/deep/b.txt", "x");
  testing::write_file(repo.path() / "top.txt", "x");
  struct Case {
    std::string folder;
    int error;
    Paths want;
    std::vector<std::string> unreadable;
  } cases[] = {
      {"shut", EACCES, {"open/a.txt", "top.txt"}, {"shut"}},
      {"shut", EMFILE, {"open/a.txt", "top.txt"}, {"shut"}},
      {"shut/deep", ENFILE, {"open/a.txt", "top.txt"}, {"shut/deep"}},
      {"", EACCES, {}, {""}},
      // Gone or no longer a folder since it was listed: nothing to report.
      {"shut", ENOENT, {"open/a.txt", "top.txt"}, {}},
      {"shut", ENOTDIR, {"open/a.txt", "top.txt"}, {}},
  };
  seams::set_open_folder_hook(fail_one_folder);
  for (const auto& c : cases) {
    g_failing_folder = c.folder;
    g_failing_errno = c.error;
    const std::string name = "'" + c.folder + "' errno " + std::to_string(c.error);
    const WalkedFiles all = walk_files(repo.path(), 100);
    EXPECT_EQ(paths_of(all.files), c.want) << name;
    std::vector<std::string> reported;
    for (const UnreadableFolder& f : all.unreadable) {
      reported.push_back(f.path);
      EXPECT_EQ(f.error, std::generic_category().message(c.error)) << name;
    }
    EXPECT_EQ(reported, c.unreadable) << name;
    const WalkedFiles focused = walk_focused(repo.path(), std::vector<std::string>{"shut"}, {});
    EXPECT_EQ(focused.unreadable.size(), c.unreadable.size()) << name;
  }
  seams::set_open_folder_hook(nullptr);
}

// Helper threads are started only while folders wait with no thread free: a
// small repository, walked every few seconds when file events are off, is
// walked by the calling thread alone, and a wide tree still uses the threads
// it was given and yields every file.
std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

TEST(WalkTree, StartsHelpersOnlyWhenFoldersWait) {
  TempDir dir;
  struct Case {
    const char* name;
    int width;  // folders directly under the root, each with a chain below
    int depth;
    bool alone;  // walked by the calling thread only
  };
  const Case cases[] = {{"files only", 0, 0, true},
                        {"one chain of folders", 1, 6, true},
                        {"wide tree", 64, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path root = dir / c.name;
    std::filesystem::create_directories(root);
    std::ofstream(root / "top.txt") << "t";
    std::set<std::string> expected = {"top.txt"};
    for (int w = 0; w < c.width; ++w) {
      std::filesystem::path folder = root / ("w" + std::to_string(w));
      std::string rel = "w" + std::to_string(w);
      for (int d = 0; d < c.depth; ++d) {
        folder /= "d";
        rel += "/d";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "f.txt") << "f";
        expected.insert(rel + "/f.txt");
      }
    }
    std::mutex mu;
    std::set<std::string> seen;
    std::set<std::thread::id> threads;
    std::atomic<bool> stop{false};
    std::vector<UnreadableFolder> unreadable;
    const std::size_t tasks_before = process_threads();
    std::size_t tasks_during = 0;
    walk_tree(
        root, nullptr, 4,
        [&](std::vector<ScannedFile>&& files) {
          std::lock_guard lock(mu);
          threads.insert(std::this_thread::get_id());
          tasks_during = std::max(tasks_during, process_threads());
          for (const ScannedFile& f : files) seen.insert(f.path);
        },
        stop, unreadable);
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(unreadable.empty());
    if (c.alone) {
      EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
      EXPECT_EQ(tasks_during, tasks_before);  // no idle helper stood by either
    } else {
      EXPECT_LE(threads.size(), 4u);
    }
  }
}

}  // namespace
}  // namespace qm::index::scan

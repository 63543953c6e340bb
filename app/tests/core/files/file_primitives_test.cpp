// The app's file primitives on a real folder: the bounded reader refuses what
// is too large or not a regular file (without blocking on a pipe), the atomic
// replace gives each file its mode whatever the umask and replaces a link at
// the target instead of writing through it, and the one file copy follows its
// rules for links, modes, times and what is already there.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "core/files/atomic_file.h"
#include "core/files/file_ops.h"
#include "core/files/read_file.h"
#include "support/temp_dir.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using qm::testing::read_file;
using qm::testing::TempDir;
using qm::testing::write_file;

// Checks three primitives on real files: the bounded reader, the atomic replace and the file copy.
// The reader and the copy are driven by tables whose rows name an expected errno, with 0 or
// present bytes meaning success. The copy's rows share one prepared source, a link to it, a pipe
// and an occupied target, and write to separate names so that no row disturbs another.
TEST(FilePrimitives, TheBoundedReaderTakesOnlyRegularFilesWithinTheLimit) {
  TempDir dir;
  struct Case {
    const char* name;
    // Called inside the loop, not while the table is built, so files appear in table order and the
    // link case finds "a" already there.
    std::function<fs::path()> make;
    std::optional<std::string> bytes;  // read, or nothing
    int error;                         // when nothing
  };
  const std::vector<Case> cases = {
      {"small", [&] { write_file(dir / "a", "abc"); return dir / "a"; }, "abc", 0},
      {"empty", [&] { write_file(dir / "e", ""); return dir / "e"; }, "", 0},
      {"at the limit", [&] { write_file(dir / "l", std::string(10, 'x')); return dir / "l"; },
       std::string(10, 'x'), 0},
      {"above the limit", [&] { write_file(dir / "b", std::string(11, 'x')); return dir / "b"; },
       std::nullopt, EFBIG},
      {"through a link", [&] {
         fs::create_symlink(dir / "a", dir / "link");
         return dir / "link";
       }, "abc", 0},
      {"a folder", [&] { fs::create_directory(dir / "d"); return dir / "d"; }, std::nullopt,
       EISDIR},
      {"a pipe nobody writes", [&] {
         EXPECT_EQ(::mkfifo((dir / "p").c_str(), 0600), 0);
         return dir / "p";
       }, std::nullopt, EINVAL},
      {"missing", [&] { return dir / "none"; }, std::nullopt, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = c.make();
    FileFailure failure;
    // With a limit of 10, ten bytes are still read and eleven give EFBIG, so the limit itself is
    // allowed.
    const auto bytes = readFileBounded(file, 10, &failure);
    EXPECT_EQ(bytes, c.bytes);
    if (!c.bytes) {
      // The failure names the path as it was passed in, so a caller can report it directly.
      EXPECT_EQ(failure.error, c.error);
      EXPECT_EQ(failure.path, file);
    }
  }
}

TEST(FilePrimitives, TheAtomicReplaceGivesEachFileItsModeAndReplacesALinkNotItsTarget) {
  TempDir dir;
  // The mask strips group and other bits: 0644 would shrink to 0600 if the mode were left to file
  // creation alone.
  const mode_t before = ::umask(077);
  for (const unsigned mode : {0600u, 0644u}) {
    SCOPED_TRACE(mode);
    // The mode is written in decimal, so the two files are f384 and f420.
    const fs::path file = dir / ("f" + std::to_string(mode));
    ASSERT_FALSE(replaceFileWhole(file, "one", mode));
    ASSERT_FALSE(replaceFileWhole(file, "two", mode));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode);
    EXPECT_EQ(read_file(file), "two");
  }
  ::umask(before);

  write_file(dir / "elsewhere", "kept");
  fs::create_symlink(dir / "elsewhere", dir / "linked");
  // Replacing by rename swaps the directory entry, so the link itself goes and the file it pointed
  // to is untouched.
  ASSERT_FALSE(replaceFileWhole(dir / "linked", "new", 0600));
  EXPECT_FALSE(fs::is_symlink(dir / "linked"));
  EXPECT_EQ(read_file(dir / "linked"), "new");
  EXPECT_EQ(read_file(dir / "elsewhere"), "kept");

  const auto failed = replaceFileWhole(dir / "no-folder" / "f", "x", 0600);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error, ENOENT);
  // Temporary files are looked for by their leading dot, after the successful replaces as well as
  // the failed one.
  std::size_t hidden = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    hidden += e.path().filename().string().starts_with(".") ? 1u : 0u;
  }
  EXPECT_EQ(hidden, 0u) << "no temporary file is left";
}

TEST(FilePrimitives, TheCopyFollowsItsRulesAndNeverReplaces) {
  TempDir dir;
  // 200003 bytes are likely to need several reads and writes, and the distinct ending shows up a
  // copy that stops early.
  write_file(dir / "src", std::string(200000, 'q') + "end");
  // 0640 differs from the 0600 a copy gets by default, so a kept mode can be told from a default
  // one.
  ASSERT_EQ(::chmod((dir / "src").c_str(), 0640), 0);
  // The first entry is the access time and the second the modification time; only the second is
  // checked below.
  const struct timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "src").c_str(), times, 0), 0);
  fs::create_symlink(dir / "src", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  write_file(dir / "taken", "mine");

  struct Case {
    const char* name;
    const char* from;
    const char* to;
    // Rows name just the rules they change; the others keep their defaults, which are to sync, to
    // refuse links and not to keep mode or times.
    FileCopyRules rules;
    int error;          // 0: copied
    mode_t mode;        // of the copy
    bool sourceTimes;   // the copy has the source's modification time
  };
  // The pipe row sets followLink to show that following links does not loosen the demand for a
  // regular file. The "taken" row fails with EEXIST although its source is fine.
  const Case cases[] = {
      {"plain", "src", "a", {}, 0, 0600, false},
      {"mode and times kept", "src", "b", {.keepModeAndTimes = true}, 0, 0640, true},
      {"without syncing", "src", "c", {.sync = false}, 0, 0600, false},
      {"a link refused", "link", "d", {}, ELOOP, 0, false},
      {"a link followed", "link", "e", {.followLink = true}, 0, 0600, false},
      {"a pipe refused without blocking", "pipe", "f", {.followLink = true}, ENOTSUP, 0, false},
      {"nothing replaced", "src", "taken", {.keepModeAndTimes = true}, EEXIST, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::error_code ec = copyFile(dir / c.from, dir / c.to, c.rules);
    EXPECT_EQ(ec.value(), c.error) << ec.message();
    // A refused copy may have no target to inspect, so the checks below are for successful rows.
    if (c.error) continue;
    // Compared with src even for the followed link, whose copy must hold the target's bytes.
    EXPECT_EQ(read_file(dir / c.to), read_file(dir / "src"));
    struct stat st {};
    ASSERT_EQ(::stat((dir / c.to).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    // Compares two truth values, so it also fails if the old time is carried over where it was not
    // asked for.
    EXPECT_EQ(st.st_mtim.tv_sec == 1200000000, c.sourceTimes);
  }
  EXPECT_EQ(read_file(dir / "taken"), "mine");
  // The refused link must not leave an empty target behind.
  EXPECT_FALSE(fs::exists(dir / "d"));
}

}  // namespace
}  // namespace qm::desktop

// The app's file primitives on a real folder: the bounded reader refuses what
// is too large or not a regular file (without blocking on a pipe), and the
// atomic replace gives each file its mode whatever the umask and replaces a
// link at the target instead of writing through it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "core/files/atomic_file.h"
#include "core/files/read_file.h"
#include "support/temp_dir.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using qm::testing::read_file;
using qm::testing::TempDir;
using qm::testing::write_file;

// Checks the bounded reader and the atomic replace on files in a temporary folder. The reader runs
// through a table of cases, where each one creates its file just before it is read and expects
// either bytes or an errno value with the path. The replace is checked by mode and content, then
// on a link and on a missing folder.
TEST(FilePrimitives, TheBoundedReaderTakesOnlyRegularFilesWithinTheLimit) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<fs::path()> make;
    std::optional<std::string> bytes;  // read, or nothing
    int error;                         // when nothing
  };
  // The order matters: the link case points at the file "a" that the first case creates.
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
         // Opening a pipe for reading normally waits for a writer, so a reader that opened it
         // plainly would hang the test here.
         EXPECT_EQ(::mkfifo((dir / "p").c_str(), 0600), 0);
         return dir / "p";
       }, std::nullopt, EINVAL},
      {"missing", [&] { return dir / "none"; }, std::nullopt, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = c.make();
    FileFailure failure;
    const auto bytes = readFileBounded(file, 10, &failure);
    // An empty file must give an empty string, not an absent value; comparing the optionals tells
    // the two apart.
    EXPECT_EQ(bytes, c.bytes);
    if (!c.bytes) {
      EXPECT_EQ(failure.error, c.error);
      EXPECT_EQ(failure.path, file);
    }
  }
}

TEST(FilePrimitives, TheAtomicReplaceGivesEachFileItsModeAndReplacesALinkNotItsTarget) {
  TempDir dir;
  // Under this mask a plainly created 0644 file would end up as 0600, so the mode has to be set
  // explicitly to pass.
  const mode_t before = ::umask(077);
  for (const unsigned mode : {0600u, 0644u}) {
    SCOPED_TRACE(mode);
    const fs::path file = dir / ("f" + std::to_string(mode));
    ASSERT_FALSE(replaceFileWhole(file, "one", mode));
    // The second write goes over an existing file, so both creating and replacing are covered.
    ASSERT_FALSE(replaceFileWhole(file, "two", mode));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode);
    EXPECT_EQ(read_file(file), "two");
  }
  ::umask(before);

  write_file(dir / "elsewhere", "kept");
  fs::create_symlink(dir / "elsewhere", dir / "linked");
  ASSERT_FALSE(replaceFileWhole(dir / "linked", "new", 0600));
  EXPECT_FALSE(fs::is_symlink(dir / "linked"));
  EXPECT_EQ(read_file(dir / "linked"), "new");
  // Writing through the link would have changed this file.
  EXPECT_EQ(read_file(dir / "elsewhere"), "kept");

  // A failure comes back as a value holding the errno; an empty result, as asserted above, is
  // success.
  const auto failed = replaceFileWhole(dir / "no-folder" / "f", "x", 0600);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error, ENOENT);
  std::size_t hidden = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    hidden += e.path().filename().string().starts_with(".") ? 1 : 0;
  }
  EXPECT_EQ(hidden, 0u) << "no temporary file is left";
}

}  // namespace
}  // namespace qm::desktop

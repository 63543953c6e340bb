// Working-tree reads: the byte limit at its boundary, the binary test on the
// first 8000 bytes, paths that leave the checkout, links, folders and pipes,
// the sentences shown in place of the content, and a folder swapped for a link
// out of the checkout while files are read through it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "git/diff_run.h"
#include "support/git_fixture.h"
#include "git/files.h"
#include "os/beneath.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace qm::git {
namespace {

using qm::testing::TempDir;
using qm::testing::write_file;

using testing::kBlobLimit;
const std::string kGone = "This file is no longer on disk.";
const std::string kNotRegular = "This is not a regular file.";
const std::string kBinary = "Binary file: there is no text to show.";

std::string with_nul_at(std::size_t size, std::size_t at) {
  std::string content(size, 'a');
  content[at] = '\0';
  return content;
}

class DiskFilesTest : public ::testing::Test {
 protected:
  std::filesystem::path root() const { return tmp / "checkout"; }
  void SetUp() override { std::filesystem::create_directory(root()); }
  TempDir tmp;
};

TEST_F(DiskFilesTest, LimitIsExactAtTheBoundary) {
  write_file(root() / "exact.txt", std::string(kBlobLimit, 'x'));
  write_file(root() / "over.txt", std::string(kBlobLimit + 1, 'x'));
  write_file(root() / "big.txt", std::string(5242880, 'x'));

  std::optional<std::string> exact = read_disk_text(root(), "exact.txt", kBlobLimit);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), kBlobLimit);
  EXPECT_EQ(read_disk_text(root(), "over.txt", kBlobLimit), std::nullopt);
  EXPECT_EQ(read_disk_file(root(), "over.txt", kBlobLimit),
            "Too large to show: 4.0 MB. Files over 4.0 MB are listed but not opened.");
  EXPECT_EQ(read_disk_file(root(), "big.txt", kBlobLimit),
            "Too large to show: 5.0 MB. Files over 4.0 MB are listed but not opened.");
}

TEST_F(DiskFilesTest, BinaryTestLooksAtTheFirst8000BytesOnly) {
  write_file(root() / "nul-7999", with_nul_at(9000, 7999));
  write_file(root() / "nul-8000", with_nul_at(9000, 8000));
  write_file(root() / "bad-utf8", "caf\xE9 \xFF\n");

  EXPECT_EQ(read_disk_text(root(), "nul-7999", kBlobLimit), std::nullopt);
  EXPECT_EQ(read_disk_file(root(), "nul-7999", kBlobLimit), kBinary);
  EXPECT_EQ(read_disk_text(root(), "nul-8000", kBlobLimit), with_nul_at(9000, 8000));
  EXPECT_EQ(read_disk_text(root(), "bad-utf8", kBlobLimit), "caf\uFFFD \uFFFD\n");
}

TEST_F(DiskFilesTest, PathsOutsideTheCheckoutAndEntriesThatAreNotFiles) {
  write_file(tmp / "outside.txt", "secret\n");
  write_file(root() / "inside.txt", "hello\n");
  std::filesystem::create_directory(root() / "folder");
  std::filesystem::create_symlink(root() / "inside.txt", root() / "link-in");
  std::filesystem::create_symlink(tmp / "outside.txt", root() / "link-out");
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0644), 0);
  std::filesystem::create_symlink(root() / "pipe", root() / "link-pipe");

  struct Case {
    const char* rel;
    std::optional<std::string> text;
    std::string sentence;
  };
  const Case cases[] = {
      {"inside.txt", "hello\n", kBinary},  // the sentence is only shown when reading failed
      {"link-in", "hello\n", kBinary},         {"link-out", std::nullopt, kGone},
      {"../outside.txt", std::nullopt, kGone}, {"", std::nullopt, kGone},
      {"missing.txt", std::nullopt, kGone},    {"folder", std::nullopt, kNotRegular},
      {"pipe", std::nullopt, kNotRegular},     {"link-pipe", std::nullopt, kNotRegular},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_disk_text(root(), c.rel, kBlobLimit), c.text) << c.rel;
    EXPECT_EQ(read_disk_file(root(), c.rel, kBlobLimit), c.sentence) << c.rel;
  }
  const std::string absolute = (tmp / "outside.txt").string();
  EXPECT_EQ(read_disk_text(root(), absolute, kBlobLimit), std::nullopt);
  EXPECT_EQ(read_disk_file(root(), absolute, kBlobLimit), kGone);
}

// A folder on the way to the file is swapped, back and forth as fast as the
// system allows, with a link to a folder outside the checkout that holds a file
// of the same name. Whenever a read lands, it is the file inside: the name is
// never checked first and opened afterwards. Run through the kernel's
// resolution and through the component walk.
class SwappedFolderTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) os::set_openat2_for_testing(missing_openat2);
  }
  void TearDown() override { os::set_openat2_for_testing(nullptr); }
  static int missing_openat2(int, const char*, std::uint64_t, std::uint64_t) {
    errno = ENOSYS;
    return -1;
  }
};

TEST_P(SwappedFolderTest, NoReadLandsOutsideTheCheckout) {
  TempDir tmp;
  const auto root = tmp / "checkout";
  std::filesystem::create_directories(root / "src");
  std::filesystem::create_directories(tmp / "elsewhere");
  write_file(root / "src/f.txt", "inside\n");
  write_file(tmp / "elsewhere/f.txt", "secret\n");
  std::filesystem::create_directory_symlink(tmp / "elsewhere", root / "decoy");

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    const auto a = root / "src", b = root / "decoy";
    while (!stop) {
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  ASSERT_TRUE(qm::testing::eventually([&] { return swaps > 0; }));

  int inside = 0, outside = 0;
  for (int i = 0; i < 3000; ++i) {
    if (auto text = read_disk_text(root, "src/f.txt", kBlobLimit)) {
      (*text == "inside\n" ? inside : outside)++;
    }
    if (auto file = whole_file_diff(root, "src/f.txt", 10)) {
      ASSERT_EQ(file->rows.size(), 1u);
      (std::get<std::string>(file->rows[0].t) == "inside" ? inside : outside)++;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(outside, 0) << "reads that left the checkout; " << inside << " stayed inside";
}

INSTANTIATE_TEST_SUITE_P(Resolution, SwappedFolderTest, ::testing::Values(false, true),
                         [](const auto& instance) { return instance.param ? "Walk" : "Kernel"; });

TEST(MegabytesText, OneDecimalBelowTenWholeFromTen) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0.0 MB"},       {4194304, "4.0 MB"},
      {5242880, "5.0 MB"}, {1572864, "1.5 MB"},
      {10485760, "10 MB"}, {static_cast<std::uint64_t>(12.3 * 1048576), "12 MB"},
  };
  for (const Case& c : cases) EXPECT_EQ(megabytes_text(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace qm::git

// What the tag scan remembers of files that hold no tag of a name (lacking its
// bytes, or only calling it): a repeated lookup reads none of them again, a file changed since (other size; same size with
// its modification time put back; replaced by another file) is read again and
// its new hits found, a file changed within the last second is never taken on
// its stamp, and a commit's files are remembered only under a full commit id.
#include "index/name_absence.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "index/file_batch.h"
#include "index/tag_scan.h"
#include "index/tag_scan_seams.h"
#include "support/git_fixture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace qm::index::tags {
namespace {

using qm::testing::GitRepo;
using qm::testing::TempDir;

using testing::kBlobLimit;
// What the files that lack the name hold: longer than any holder's line.
const std::string kLacking = "int unrelated_function(void);" + std::string(100, ' ') + "\n";

std::int64_t real_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An hour ahead: every file written by the test counts as settled.
std::int64_t an_hour_later() { return real_now_ns() + 3'600'000'000'000; }

// A clock stopped at a moment the test chose, so "changed within the last
// second" does not depend on how long a loaded machine takes to get there.
std::atomic<std::int64_t> g_stopped_at{0};
std::int64_t stopped_clock() { return g_stopped_at.load(); }

class NameAbsenceScan : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qm::testing::use_fixture_git_environment(); }
  void TearDown() override { seams::set_wall_clock(nullptr); }

  // A name no other test of this process looks up, so the shared memory
  // holds nothing of it yet.
  std::string name() const {
    return std::string("find_") +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  std::vector<std::size_t> to_read(const ScanSource& source) {
    std::vector<std::optional<FileStamp>> stamps;
    return candidates_to_read(paths, source, name(), nullptr, stamps);
  }
  std::vector<std::string> hit_paths(const ScanSource& source) {
    std::vector<std::string> out;
    for (const ScanHit& h : scan_files_parallel(paths, source, name(), kBlobLimit, 60, std::nullopt).hits) {
      out.push_back(fmt::format("{}:{}", h.path, h.tag.start_line));
    }
    return out;
  }
  void write_files() {
    repo.write("def.c", fmt::format("int {}(int key)\n{{\n\treturn key;\n}}\n", name()));
    // Three files of one size that do not hold the name.
    for (const char* path : {"a.c", "b.c", "c.c"}) {
      repo.write(path, kLacking);
    }
    // A call is no tag of C's.
    repo.write("call.c", fmt::format("int g(void) {{ return {}(1); }}\n", name()));
  }

  TempDir tmp;
  GitRepo repo{tmp / "repo"};
  const std::vector<std::string> paths = {"def.c", "a.c", "b.c", "c.c", "call.c"};
};

FileStamp stamp(const std::filesystem::path& file) {
  return stamp_of(file.parent_path().string(), file.filename().string()).value();
}

void put_back_times(const std::filesystem::path& file, const struct stat& before) {
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Writes `text` (of the old size) to `file` and puts the old times back,
// again until the file system's clock has moved on so the status-change time
// differs; `rename` writes a new file and renames it over the old one.
void same_size_same_time(const std::filesystem::path& file, const std::string& text, bool rename) {
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ASSERT_EQ(static_cast<std::size_t>(before.st_size), text.size());
  const FileStamp old = stamp(file);
  const bool moved = qm::testing::eventually([&] {
    if (rename) {
      const std::filesystem::path next = file.string() + ".next";
      qm::testing::write_file(next, text);
      put_back_times(next, before);
      std::filesystem::rename(next, file);
    } else {
      qm::testing::write_file(file, text);
      put_back_times(file, before);
    }
    return !(stamp(file) == old);
  });
  ASSERT_TRUE(moved);
  const FileStamp now = stamp(file);
  EXPECT_EQ(now.size, old.size);
  EXPECT_EQ(now.mtime_ns, old.mtime_ns);
}

TEST_F(NameAbsenceScan, ARepeatReadsOnlyHoldersAndEveryChangedFileAgain) {
  seams::set_wall_clock(&an_hour_later);
  write_files();
  repo.commit_all("first");
  const ScanSource disk = ScanSource::disk(repo.path());
  EXPECT_EQ(to_read(disk), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(hit_paths(disk), std::vector<std::string>{"def.c:1"});
  EXPECT_EQ(to_read(disk), std::vector<std::size_t>{0});
  EXPECT_EQ(hit_paths(disk), std::vector<std::string>{"def.c:1"});

  // Each change puts the name into a file remembered as lacking it.
  // Declarations: the C tags give no tag for a call.
  const std::string holder = fmt::format("int {}(int key);\n", name());
  std::string same_size = holder;
  same_size.resize(kLacking.size() - 1, ' ');
  same_size += '\n';
  same_size_same_time(repo.path() / "a.c", same_size, false);
  repo.write("b.c", holder + "\n\n");
  same_size_same_time(repo.path() / "c.c", same_size, true);

  EXPECT_EQ(to_read(disk), (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(hit_paths(disk),
            (std::vector<std::string>{"def.c:1", "a.c:1", "b.c:1", "c.c:1"}));
  // A call becomes a declaration of the same size.
  const std::filesystem::path call = repo.path() / "call.c";
  std::string declared = fmt::format("int {}(int k);", name());
  declared.resize(qm::testing::read_file(call).size() - 1, ' ');
  same_size_same_time(call, declared + "\n", false);
  EXPECT_EQ(hit_paths(disk),
            (std::vector<std::string>{"def.c:1", "a.c:1", "b.c:1", "c.c:1", "call.c:1"}));

  // Back to lacking it: found nowhere but def.c, then not read again.
  for (const char* path : {"a.c", "b.c", "c.c"}) repo.write(path, "int other(void);\n");
  EXPECT_EQ(hit_paths(disk), (std::vector<std::string>{"def.c:1", "call.c:1"}));
  EXPECT_EQ(to_read(disk), (std::vector<std::size_t>{0, 4}));
}

TEST_F(NameAbsenceScan, AFileChangedWithinTheLastSecondIsNotTakenOnItsStamp) {
  write_files();
  g_stopped_at = real_now_ns();
  seams::set_wall_clock(&stopped_clock);
  repo.commit_all("first");
  const ScanSource disk = ScanSource::disk(repo.path());
  EXPECT_EQ(hit_paths(disk), std::vector<std::string>{"def.c:1"});
  EXPECT_EQ(to_read(disk), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

void fail_the_first_share(std::string_view first_path) {
  if (first_path == "def.c") throw std::runtime_error("worker failed");
}

TEST_F(NameAbsenceScan, TheFilesOfAFailedWorkerAreNotRemembered) {
  seams::set_wall_clock(&an_hour_later);
  write_files();
  repo.commit_all("first");
  const ScanSource disk = ScanSource::disk(repo.path());
  seams::set_worker_hook(&fail_the_first_share);
  const std::vector<std::string> lost = hit_paths(disk);
  seams::set_worker_hook(nullptr);
  EXPECT_EQ(lost, std::vector<std::string>{});
  EXPECT_EQ(to_read(disk).front(), 0u);
  EXPECT_EQ(hit_paths(disk), std::vector<std::string>{"def.c:1"});
}

TEST_F(NameAbsenceScan, ACommitIsRememberedUnderItsFullIdOnly) {
  write_files();
  const std::string commit = repo.commit_all("first");
  const git::RepoLocation at{repo.path(), std::nullopt};
  const ScanSource head = ScanSource::revision(at, "HEAD");
  EXPECT_EQ(hit_paths(head), std::vector<std::string>{"def.c:1"});
  EXPECT_EQ(to_read(head), (std::vector<std::size_t>{0, 1, 2, 3, 4}));

  const ScanSource pinned = ScanSource::revision(at, commit);
  EXPECT_EQ(hit_paths(pinned), std::vector<std::string>{"def.c:1"});
  EXPECT_EQ(to_read(pinned), std::vector<std::size_t>{0});
  EXPECT_EQ(hit_paths(pinned), std::vector<std::string>{"def.c:1"});
  // HEAD moves on; what was learnt of the first commit does not apply.
  repo.write("a.c", fmt::format("int {}(int key);\n", name()));
  repo.commit_all("second");
  EXPECT_EQ(hit_paths(head), (std::vector<std::string>{"def.c:1", "a.c:1"}));
  EXPECT_EQ(hit_paths(with_blob_ids(head)), (std::vector<std::string>{"def.c:1", "a.c:1"}));
}

TEST(NameAbsence, KeepsWithinItsBudgetDroppingTheOldestName) {
  NameAbsence memory(64 << 10);
  std::vector<std::string> paths;
  std::vector<NameAbsence::Absent> files;
  for (int i = 0; i < 200; ++i) paths.push_back(fmt::format("dir/file{}.c", i));
  const FileStamp at{10, 20, 30, 40};
  for (const std::string& p : paths) files.push_back({p, at});
  const std::vector<FileStamp> stamps(paths.size(), at);
  for (int n = 0; n < 20; ++n) memory.remember("d:/x", fmt::format("name{}", n), files);
  EXPECT_LE(memory.bytes(), 64u << 10);
  const auto all = [](const std::vector<bool>& v) {
    return std::all_of(v.begin(), v.end(), [](bool b) { return b; });
  };
  const auto none = [](const std::vector<bool>& v) {
    return std::none_of(v.begin(), v.end(), [](bool b) { return b; });
  };
  EXPECT_TRUE(all(memory.known_absent("d:/x", "name19", paths, stamps)));
  EXPECT_TRUE(none(memory.known_absent("d:/x", "name0", paths, stamps)));
  // Another place, another stamp: not known.
  EXPECT_TRUE(none(memory.known_absent("d:/y", "name19", paths, stamps)));
  const std::vector<FileStamp> moved(paths.size(), FileStamp{10, 20, 31, 40});
  EXPECT_TRUE(none(memory.known_absent("d:/x", "name19", paths, moved)));
}

}  // namespace
}  // namespace qm::index::tags

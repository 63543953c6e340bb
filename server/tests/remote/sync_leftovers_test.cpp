// What a failing sync leaves in the source folder, step by step: the copy at
// the checkout path, the ".sync-" folder and the ".backup-" folder. The local
// file steps fail by an injected error.
#include <gtest/gtest.h>

#include "remote/sync_fixture.h"
#include "runtime/job_flags.h"

namespace qm::remote {
namespace {

namespace fs = std::filesystem;

enum class Copy { none, unchanged, replaced };
enum class Left { none, empty, complete };

struct Row {
  const char* name;
  bool existing_copy;  // a copy is installed before the failing sync
  std::optional<LocalStep> fault;
  bool cancelled_before_start;
  const char* host;
  std::string rel;
  std::string message;  // empty: the sync succeeds
  Copy copy;
  Left sync_folder;
  bool backup_left;
};

class SyncLeftoversTest : public SyncTest {
 protected:
  // The folder's inode tells the installed copy from a replacement: the files
  // inside are hard links shared by both.
  ino_t copy_id() const { return inode_of(source_folder() / "team/api"); }

  Left sync_folder_state() const {
    const auto found = leftovers(".sync-");
    if (found.empty()) return Left::none;
    EXPECT_EQ(found.size(), 1u);
    return fs::is_empty(found[0]) ? Left::empty : Left::complete;
  }
};

TEST_F(SyncLeftoversTest, EachFailingStepLeavesWhatItShould) {
  const std::string denied =
      ": " + os::system_error_text(std::make_error_code(std::errc::permission_denied));
  const Row rows[] = {
      {"1: path refused",
       true,
       {},
       false,
       "qm-ok",
       "team/../api",
       "rel_path must be a safe relative path without '.' or '..'",
       Copy::unchanged,
       Left::none,
       false},
      {"2: no host",
       true,
       {},
       false,
       nullptr,
       "team/api",
       "SSH source has no host",
       Copy::unchanged,
       Left::none,
       false},
      {"7: ssh abandoned",
       true,
       {},
       true,
       "qm-ok",
       "team/api",
       "ssh was stopped: the request was abandoned",
       Copy::unchanged,
       Left::empty,
       false},
      {"7: host unreachable",
       true,
       {},
       false,
       "qm-down",
       "team/api",
       "",
       Copy::unchanged,
       Left::none,
       false},
      {"9: not self-contained",
       false,
       {},
       false,
       "qm-ok",
       "borrowing",
       "borrowing is not a self-contained Git checkout on the SSH source",
       Copy::none,
       Left::none,
       false},
      {"10: cache parent", false, LocalStep::create_parent, false, "qm-ok", "team/api",
       "could not create cache parent" + denied, Copy::none, Left::complete, false},
      {"11: rotate", true, LocalStep::rotate, false, "qm-ok", "team/api",
       "could not rotate old cache" + denied, Copy::unchanged, Left::none, false},
      {"12: install", true, LocalStep::install, false, "qm-ok", "team/api",
       "could not install refreshed cache" + denied, Copy::unchanged, Left::complete, false},
      {"13: backup removal", true, LocalStep::remove_backup, false, "qm-ok", "team/api", "",
       Copy::replaced, Left::none, true},
  };
  // One real sync; each row starts from a copy of its result.
  ASSERT_EQ(failure_of(sync("team/api")), nullptr);
  const fs::path reference = harness->scratch() / "reference";
  fs::copy(source_folder() / "team/api", reference,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // Without the host's listing it was made after, a copy is never taken for
  // current: each sync of a row copies and reaches the steps after the copy.
  ASSERT_TRUE(fs::remove(reference / ".git/mirror-listing"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(config.remote_cache_root);
    if (row.existing_copy) {
      fs::create_directories(source_folder() / "team");
      fs::copy(reference, source_folder() / "team/api",
               fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    const ino_t before = copy_id();

    SyncOptions options;
    options.fault = [&](LocalStep step) {
      return row.fault == step ? std::make_error_code(std::errc::permission_denied)
                               : std::error_code{};
    };
    store::Source s = source(row.host ? row.host : "qm-ok");
    if (!row.host) s.ssh_host.reset();
    CancelFlag flag;
    if (row.cancelled_before_start) flag.set();
    const auto got = runtime::with_cancel_flag(
        flag, [&] { return sync_repository(config, s, row.rel, options); });

    const bool expect_failure = !(row.fault == LocalStep::remove_backup);
    EXPECT_EQ(failure_of(got) != nullptr, expect_failure);
    if (!row.message.empty()) {
      EXPECT_EQ(failure(got).message, row.message);
    }
    if (failure_of(got)) {
      EXPECT_EQ(failure(got).status, SourceStatus::offline);
    }

    switch (row.copy) {
      case Copy::none:
        EXPECT_FALSE(fs::exists(source_folder() / "team/api"));
        break;
      case Copy::unchanged:
        EXPECT_EQ(copy_id(), before);
        break;
      case Copy::replaced:
        EXPECT_NE(copy_id(), before);
        EXPECT_TRUE(fs::is_directory(source_folder() / "team/api/.git"));
        break;
    }
    EXPECT_EQ(sync_folder_state(), row.sync_folder);
    if (row.sync_folder == Left::complete) {
      EXPECT_TRUE(fs::is_directory(leftovers(".sync-")[0] / ".git"));
    }
    EXPECT_EQ(leftovers(".backup-").size(), row.backup_left ? 1u : 0u);
  }
}

}  // namespace
}  // namespace qm::remote

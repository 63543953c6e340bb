// In-progress operations: real conflicted merges and rebases, the order of the
// marker files, MERGE_MSG handling and the age rule of index.lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "base/api_error.h"
#include "git/operations.h"
#include "support/git_fixture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace qm::git {
namespace {

using namespace std::chrono_literals;
using qm::testing::GitRepo;
using qm::testing::TempDir;
using qm::testing::write_file;

// Two branches that change the same line of one file.
void make_conflicting_branches(GitRepo& repo) {
  // The shared base commit comes first, so "side" and "main" later change the same line from one
  // ancestor and git can't combine them by itself.
  repo.write("f.txt", "base\n");
  repo.commit_all("base");
  repo.git("checkout -q -b side");
  repo.write("f.txt", "side\n");
  repo.commit_all("side change");
  // Ends on main: the merge tests run "merge side" straight from here, while the rebase test has
  // to check out side first. The repository's first branch must therefore be called main.
  repo.git("checkout -q main");
  repo.write("f.txt", "main\n");
  repo.commit_all("main change");
}

TEST(InProgressOperation, RealConflictedMergeReportsItsSubject) {
  qm::testing::use_fixture_git_environment();
  TempDir tmp;
  GitRepo repo(tmp / "repo");
  make_conflicting_branches(repo);
  // Diverged branches alone are no operation; checking this first shows that the later answer
  // comes from the merge.
  EXPECT_FALSE(in_progress_operation({repo.path(), std::nullopt}));
  // The merge has to stop on the conflict. A clean one would commit and leave no MERGE_HEAD to
  // detect.
  ASSERT_NE(repo.try_git("merge side").exit_code, 0);

  auto op = in_progress_operation({repo.path(), std::nullopt});
  ASSERT_TRUE(op);
  EXPECT_EQ(op->kind, "merge");
  EXPECT_EQ(op->label, "Merge in progress");
  // Git adds commented "# Conflicts:" lines below the subject in MERGE_MSG; they must not reach
  // the message.
  EXPECT_EQ(op->message, "Merge branch 'side'");
}

// A FIFO in place of MERGE_MSG in a real conflicted merge: the poller's
// question is answered at once, without the message.
TEST(InProgressOperation, MergeMessageReplacedByAFifoDoesNotBlock) {
  qm::testing::use_fixture_git_environment();
  TempDir tmp;
  GitRepo repo(tmp / "repo");
  make_conflicting_branches(repo);
  ASSERT_NE(repo.try_git("merge side").exit_code, 0);
  const auto merge_msg = repo.path() / ".git" / "MERGE_MSG";
  // mkfifo fails on a path that exists, so git's own message file goes first. MERGE_HEAD stays,
  // and with it the kind and label expected below.
  std::filesystem::remove(merge_msg);
  ASSERT_EQ(::mkfifo(merge_msg.c_str(), 0600), 0);

  // Runs on its own thread so that a blocking read shows up as a timeout here instead of hanging
  // the whole test.
  auto detection = std::async(std::launch::async, [&] {
    return in_progress_operation({repo.path(), std::nullopt});
  });
  if (detection.wait_for(qm::testing::kPatience) != std::future_status::ready) {
    // With O_NONBLOCK this open fails at once if nobody is reading, so the rescue can't block
    // either. If a reader waits, open and close give it end of file, and the get() below can
    // return.
    const int fd = ::open(merge_msg.c_str(), O_WRONLY | O_NONBLOCK);  // lets the reader go
    if (fd >= 0) ::close(fd);
    ADD_FAILURE() << "detection blocked on the FIFO";
  }
  EXPECT_EQ(detection.get(), (GitOperation{"merge", "Merge in progress", std::nullopt}));
}

TEST(InProgressOperation, RealInterruptedRebaseIsRefusedAsBusy) {
  qm::testing::use_fixture_git_environment();
  TempDir tmp;
  GitRepo repo(tmp / "repo");
  make_conflicting_branches(repo);
  // Rebase replays the branch that is checked out, so side's single commit is put on top of main's
  // and conflicts there.
  repo.git("checkout -q side");
  ASSERT_NE(repo.try_git("rebase main").exit_code, 0);

  RepoLocation location{repo.path(), std::nullopt};
  auto op = in_progress_operation(location);
  ASSERT_TRUE(op);
  // This label belongs to a rebase-merge directory; rebase-apply would give "Rebase/apply in
  // progress", as the marker table below shows.
  EXPECT_EQ(*op, (GitOperation{"rebase", "Rebase in progress", std::nullopt}));
  try {
    refuse_during_operation(location);
    ADD_FAILURE() << "not refused";
  } catch (const ApiError& e) {
    // The refusal carries the operation's label as its text, so the caller learns what is in the
    // way.
    EXPECT_EQ(e.kind(), ApiError::Kind::Busy);
    EXPECT_EQ(e.text(), "Rebase in progress");
  }

  // Aborting removes the rebase state, and the same location must then be answered afresh.
  repo.git("rebase --abort");
  EXPECT_FALSE(in_progress_operation(location));
  EXPECT_NO_THROW(refuse_during_operation(location));
}

TEST(InProgressOperation, CheckoutWithoutGitDirectoryHasNone) {
  TempDir tmp;
  RepoLocation location{tmp.path(), std::nullopt};
  EXPECT_FALSE(in_progress_operation(location));
  EXPECT_NO_THROW(refuse_during_operation(location));
}

TEST(DetectOperation, MarkersInOrderWithTheirMessages) {
  // Each case lists what to create in an empty git directory. Marker files hold just "x", which is
  // no commit id: their presence is what counts.
  struct Case {
    const char* name;
    std::vector<std::string> dirs;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<GitOperation> expected;
  };
  const std::string subject_and_comments = "Merge branch 'topic'\n\n# Conflicts:\n#\tf.txt\n";
  // Cases with two markers fix the precedence: rebase wins over merge and ignores its MERGE_MSG,
  // and merge wins over bisect. In messages, only lines with "#" in the first column are dropped,
  // CRLF becomes LF and blank ends are trimmed.
  const Case cases[] = {
      {"nothing", {}, {}, std::nullopt},
      {"rebase over merge",
       {"rebase-merge"},
       {{"MERGE_HEAD", "x"}, {"MERGE_MSG", "m"}},
       GitOperation{"rebase", "Rebase in progress", std::nullopt}},
      {"apply rebase",
       {"rebase-apply"},
       {},
       GitOperation{"rebase", "Rebase/apply in progress", {}}},
      {"merge subject",
       {},
       {{"MERGE_HEAD", "x"}, {"MERGE_MSG", subject_and_comments}},
       GitOperation{"merge", "Merge in progress", "Merge branch 'topic'"}},
      {"merge without message",
       {},
       {{"MERGE_HEAD", "x"}},
       GitOperation{"merge", "Merge in progress", std::nullopt}},
      {"merge of comments only",
       {},
       {{"MERGE_HEAD", "x"}, {"MERGE_MSG", "# a\n#b\n\n"}},
       GitOperation{"merge", "Merge in progress", std::nullopt}},
      {"message body kept, crlf, indented hash",
       {},
       {{"MERGE_HEAD", "x"}, {"MERGE_MSG", "Subject\r\n\r\nbody\n  # kept\n# dropped\n"}},
       GitOperation{"merge", "Merge in progress", "Subject\n\nbody\n  # kept"}},
      {"cherry-pick",
       {},
       {{"CHERRY_PICK_HEAD", "x"}, {"MERGE_MSG", "pick\n"}},
       GitOperation{"cherry_pick", "Cherry-pick in progress", "pick"}},
      {"revert", {}, {{"REVERT_HEAD", "x"}}, GitOperation{"revert", "Revert in progress", {}}},
      {"merge over bisect",
       {},
       {{"BISECT_LOG", "x"}, {"MERGE_HEAD", "x"}},
       GitOperation{"merge", "Merge in progress", std::nullopt}},
      {"bisect", {}, {{"BISECT_LOG", "x"}}, GitOperation{"bisect", "Bisect in progress", {}}},
  };
  for (const Case& c : cases) {
    // A fresh directory for each case, so no marker carries over into the next one.
    TempDir git_dir;
    for (const auto& dir : c.dirs) std::filesystem::create_directory(git_dir / dir);
    for (const auto& [name, content] : c.files) write_file(git_dir / name, content);
    EXPECT_EQ(detect_operation(git_dir.path(), std::chrono::system_clock::now()), c.expected)
        << c.name;
  }
}

TEST(DetectOperation, MessageIsCutAtTwoThousandCharacters) {
  TempDir git_dir;
  write_file(git_dir / "CHERRY_PICK_HEAD", "x");
  std::string long_message;
  for (int i = 0; i < 3000; ++i) long_message += "\xC3\xA9";  // two bytes each
  // The two leading spaces must be trimmed before counting: 2000 characters of two bytes each are
  // the 4000 bytes expected below. Counting bytes would keep 1000 characters, and counting the
  // spaces 1998.
  write_file(git_dir / "MERGE_MSG", "  " + long_message + "\n");
  auto op = detect_operation(git_dir.path(), std::chrono::system_clock::now());
  ASSERT_TRUE(op && op->message);
  EXPECT_EQ(*op->message, long_message.substr(0, 4000));
}

// MERGE_MSG is read on the poller's thread: what sits there instead of a file
// must neither block it nor keep it reading (a plain FIFO: see the real merge
// above).
TEST(DetectOperation, MergeMessageThatIsNoFileGivesNoMessageWithoutBlocking) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  };
  const Case cases[] = {
      {"link to a fifo",
       [](const auto& p) {
         // The FIFO lies beside the link under a name that is no marker, so it is reached only
         // through MERGE_MSG.
         const auto fifo = p.parent_path() / "elsewhere";
         ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         std::filesystem::create_symlink(fifo, p);
       }},
      {"directory", [](const auto& p) { std::filesystem::create_directory(p); }},
  };
  for (const Case& c : cases) {
    TempDir git_dir;
    write_file(git_dir / "MERGE_HEAD", "x");
    c.make(git_dir / "MERGE_MSG");
    // The task uses git_dir by reference, so it has to finish before the directory goes at the end
    // of the loop body; get() below waits for that.
    auto detection = std::async(std::launch::async, [&] {
      return detect_operation(git_dir.path(), std::chrono::system_clock::now());
    });
    if (detection.wait_for(qm::testing::kPatience) != std::future_status::ready) {
      // Let the reader go (a writer ends the FIFO's wait) so the test can end.
      const int fd = ::open((git_dir / "MERGE_MSG").c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << c.name << ": detection blocked";
    }
    EXPECT_EQ(detection.get(), (GitOperation{"merge", "Merge in progress", std::nullopt}))
        << c.name;
  }
}

TEST(DetectOperation, HugeMergeMessageStillGivesItsSubject) {
  TempDir git_dir;
  write_file(git_dir / "MERGE_HEAD", "x");
  // The subject stands ahead of over 8 MiB of comment lines, so reading just the start of the file
  // is enough to find it.
  std::string conflicts = "Merge branch 'wide'\n\n# Conflicts:\n";
  while (conflicts.size() < 8 * 1024 * 1024) conflicts += "#\tsrc/some/rather/long/path.c\n";
  write_file(git_dir / "MERGE_MSG", conflicts);
  auto op = detect_operation(git_dir.path(), std::chrono::system_clock::now());
  ASSERT_TRUE(op);
  EXPECT_EQ(op->message, "Merge branch 'wide'");
}

TEST(DetectOperation, DanglingMarkerLinkIsAbsent) {
  TempDir git_dir;
  // The link itself exists but its target is never created, so a marker counts only if following
  // it leads to something.
  std::filesystem::create_symlink(git_dir / "missing", git_dir / "MERGE_HEAD");
  EXPECT_FALSE(detect_operation(git_dir.path(), std::chrono::system_clock::now()));
}

TEST(DetectOperation, IndexLockCountsForLessThanTwoMinutes) {
  TempDir git_dir;
  write_file(git_dir / "index.lock", "");
  // A fixed time with a half-second part, set as both access and modification time, so the age
  // doesn't depend on when the test runs.
  const timespec stamp{1700000000, 500000000};
  const timespec times[2] = {stamp, stamp};
  ASSERT_EQ(::utimensat(AT_FDCWD, (git_dir / "index.lock").c_str(), times, 0), 0);
  // The same instant, 1700000000.5 s after the epoch, in the clock's own unit, so adding an age
  // gives the exact "now" to pass in.
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(1700000000s + 500ms));

  const GitOperation lock{"lock", "Git write in progress", std::nullopt};
  struct Case {
    std::chrono::system_clock::duration age;
    std::optional<GitOperation> expected;
  };
  // The limit is strict: at 119.999 s the lock still counts, at exactly 120 s it no longer does. A
  // negative age, from a file dated ahead of the clock, counts as fresh.
  const Case cases[] = {
      {0s, lock},
      {119s, lock},
      {120s - 1ms, lock},
      {120s, std::nullopt},
      {120s + 1ms, std::nullopt},
      {3600s, std::nullopt},
      {-5s, lock},  // dated in the future
  };
  // The file keeps its stamp and only the "now" argument moves, so the two-minute rule is tested
  // without waiting.
  for (const Case& c : cases) {
    EXPECT_EQ(detect_operation(git_dir.path(), modified + c.age), c.expected)
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.age).count() << " ms";
  }
}

}  // namespace
}  // namespace qm::git

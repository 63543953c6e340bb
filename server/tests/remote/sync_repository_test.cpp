// The mirror of one repository against a real sshd: first and later syncs, the
// host's refusals, the tar fallback, cancellation, and two syncs at once.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <latch>
#include <thread>
#include <vector>

#include "remote/sync_fixture.h"
#include "repos/paths.h"
#include "runtime/job_flags.h"
#include "support/process_state.h"
#include "support/wait.h"

namespace qm::remote {
namespace {

namespace fs = std::filesystem;

// Each recorded run is one string with the arguments of an rsync call, so a search for the
// option's text is enough.
bool has_link_dest(const std::string& run) { return run.find("--link-dest=") != std::string::npos; }

// A listing run only asks the host what it has and writes no files into the cache.
bool lists_only(const std::string& run) { return run.find("--list-only") != std::string::npos; }

// The runs that copy, without the listings before them.
std::vector<std::string> copying(const std::vector<std::string>& runs) {
  std::vector<std::string> out;
  for (const std::string& r : runs) {
    if (!lists_only(r)) out.push_back(r);
  }
  return out;
}

// A sync first asks rsync on the host for its listing; a copy made after an
// equal listing is current and stays as it is, with no copy and no swap. A
// change on the host is copied into a fresh folder whose unchanged files are
// hard links into the current copy.
TEST_F(SyncTest, AnUnchangedSyncKeepsTheCopyAndAChangedOneHardLinksWhatStayed) {
  // The trailing slash is cleaned away, so this sync and the later ones for "team/api" share one
  // checkout path.
  const auto first = sync("team/api/");
  ASSERT_EQ(failure_of(first), nullptr) << failure(first).message;
  const fs::path checkout = std::get<fs::path>(first);
  EXPECT_EQ(checkout, source_folder() / "team/api");
  // The returned path must be the one that repos::local_path works out for source 3, the id set by
  // the fixture.
  EXPECT_EQ(checkout, fs::absolute(repos::local_path(config, 3, "team/api")));
  // symlink_status does not follow links, so a .git that is only a link to a folder would fail
  // here.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(checkout / ".git")));
  EXPECT_EQ(git_in(checkout, "rev-parse HEAD"),
            git_in(harness->remote_root() / "team/api", "rev-parse HEAD"));
  // Empty output means that no tracked file differs and nothing untracked lies in the work tree.
  // The saved listing sits inside .git, where git status does not report it.
  EXPECT_EQ(git_in(checkout, "status --porcelain"), "");
  EXPECT_TRUE(leftovers(".sync-").empty());
  EXPECT_TRUE(leftovers(".backup-").empty());

  auto runs = harness->rsync_runs();
  // One listing, then one copy. There is no earlier copy to link against yet, so the copy has no
  // --link-dest.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(lists_only(runs[0])) << runs[0];
  EXPECT_FALSE(lists_only(runs[1])) << runs[1];
  EXPECT_FALSE(has_link_dest(runs[1])) << runs[1];
  // Only the start of the run is compared, since the paths after it vary. The chmod rule drops the
  // setuid, setgid and sticky bits and gives the owner full access to folders and read access to
  // files, so that a mode set on the host cannot make the mirror unreadable or hard to remove.
  EXPECT_EQ(runs[1].rfind("-a --no-owner --no-group --no-devices --no-specials "
                          "--chmod=a-st,Du+rwx,Fu+r --delete "
                          "--protect-args --timeout=30 --rsh=ssh -oBatchMode=yes",
                          0),
            0u)
      << runs[1];

  const fs::path readme = checkout / "README.md";
  // Git keeps a loose object in a folder named by the first two digits of its hash: a commit that
  // starts with "3f" lies in .git/objects/3f.
  const fs::path head_object =
      checkout / ".git/objects" / git_in(checkout, "rev-parse HEAD").substr(0, 2);
  // The inodes are kept to tell later whether a file was linked or written anew, and whether the
  // checkout folder was swapped.
  const ino_t readme_inode = inode_of(readme);
  const ino_t objects_inode = inode_of(*fs::directory_iterator(head_object));
  const ino_t copy_inode = inode_of(checkout);
  // The record of runs grows across syncs, so it is emptied before each sync whose runs are
  // counted.
  harness->clear_rsync_runs();

  const auto second = sync("team/api");
  ASSERT_EQ(failure_of(second), nullptr) << failure(second).message;
  runs = harness->rsync_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(lists_only(runs[0])) << runs[0];
  EXPECT_EQ(inode_of(checkout), copy_inode);  // not swapped
  EXPECT_TRUE(leftovers(".sync-").empty());
  EXPECT_TRUE(leftovers(".backup-").empty());

  // Each change on the host makes the next sync copy: a commit, and a file
  // rewritten with the same size at another time (rsync's own test).
  testing::GitRepo remote(harness->remote_root() / "team/api", false);
  // The rows run in order and build on each other: the second rewrites the NEW.md that the first
  // one committed.
  struct Change {
    const char* name;
    std::function<void()> make;
    fs::path changed;
  } changes[] = {
      {"a commit",
       [&] {
         remote.write("NEW.md", "new\n");
         remote.commit_all("another");
       },
       "NEW.md"},
      {"the same size at another time",
       [&] {
         const fs::path file = harness->remote_root() / "team/api/NEW.md";
         // Both "new\n" and "NEW\n" are 4 bytes, so the size gives the change away to nobody.
         std::ofstream(file) << "NEW\n";
         // The time is moved by an hour because both writes may fall within the same second, and
         // the listing would then look equal.
         fs::last_write_time(file, fs::last_write_time(file) + std::chrono::hours(1));
       },
       "NEW.md"},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    c.make();
    harness->clear_rsync_runs();
    const auto again = sync("team/api");
    ASSERT_EQ(failure_of(again), nullptr) << failure(again).message;
    runs = copying(harness->rsync_runs());
    ASSERT_EQ(runs.size(), 1u);
    // The current checkout is named as the folder to link from, and "--" ends the options before
    // the host and path.
    EXPECT_NE(runs[0].find("--link-dest=" + checkout.string() + " -- qm-ok:"), std::string::npos)
        << runs[0];
    std::ifstream copied(checkout / c.changed);
    std::ifstream original(harness->remote_root() / "team/api" / c.changed);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}),
              std::string(std::istreambuf_iterator<char>(original), {}));
    // The folder is a fresh one, yet these files keep their inodes, which shows that they were
    // linked and not sent again.
    EXPECT_EQ(inode_of(readme), readme_inode);
    EXPECT_EQ(inode_of(*fs::directory_iterator(head_object)), objects_inode);
    EXPECT_TRUE(leftovers(".sync-").empty());
    EXPECT_TRUE(leftovers(".backup-").empty());
  }
  // The second change was never committed, so both heads are still at the commit made by the
  // first.
  EXPECT_EQ(git_in(checkout, "rev-parse HEAD"), git_in(remote.path(), "rev-parse HEAD"));

  // A copy that lost its listing (or was made without one) is copied afresh.
  fs::remove(checkout / ".git/mirror-listing");
  harness->clear_rsync_runs();
  ASSERT_EQ(failure_of(sync("team/api")), nullptr);
  EXPECT_EQ(copying(harness->rsync_runs()).size(), 1u);
  // The copy just made saved its listing again, so the next sync finds it current and copies
  // nothing.
  harness->clear_rsync_runs();
  ASSERT_EQ(failure_of(sync("team/api")), nullptr);
  EXPECT_TRUE(copying(harness->rsync_runs()).empty());
}

// Most refusals come before any copy. The "borrowing" repository is refused only after rsync has
// copied it, so its row also shows that the fresh folder is cleared away.
TEST_F(SyncTest, TheHostsRefusalsAndTheirTexts) {
  struct Case {
    const char* rel;
    const char* host;
    SourceFailure want;
    bool rsync_ran;
  } cases[] = {
      {"escape",
       "qm-ok",
       {"repository escapes configured source root", SourceStatus::offline},
       false},
      {"worktree",
       "qm-ok",
       {"remote repository validation failed with exit status: 1", SourceStatus::offline},
       false},
      {"team/api",
       "qm-greet",
       {"remote repository resolved to an invalid path", SourceStatus::offline},
       false},
      {"borrowing",
       "qm-ok",
       {"borrowing is not a self-contained Git checkout on the SSH source", SourceStatus::offline},
       true},
      {"../team/api",
       "qm-ok",
       {"rel_path must be a safe relative path without '.' or '..'", SourceStatus::offline},
       false},
      {"team/api",
       "-oProxyCommand=x",
       {"SSH source has an invalid host", SourceStatus::offline},
       false},
  };
  for (const Case& c : cases) {
    harness->clear_rsync_runs();
    const auto got = sync(c.rel, c.host);
    EXPECT_EQ(failure(got), c.want) << c.rel << " on " << c.host;
    // Listings are left out of this count, since a refusal may come after one.
    EXPECT_EQ(copying(harness->rsync_runs()).size(), c.rsync_ran ? 1u : 0u)
        << c.rel << " on " << c.host;
    EXPECT_TRUE(leftovers(".sync-").empty()) << c.rel << " on " << c.host;
    // symlink_status also sees a link whose target is gone, which a plain exists would miss.
    EXPECT_FALSE(fs::exists(fs::symlink_status(source_folder() / c.rel))) << c.rel;
  }

  // The rest of this message is ssh's own output, so only the part that names the reason is
  // compared.
  const auto noauth = sync("team/api", "qm-noauth");
  EXPECT_EQ(failure(noauth).status, SourceStatus::auth_failed);
  EXPECT_NE(failure(noauth).message.find("Permission denied (publickey)."), std::string::npos)
      << failure(noauth).message;
  EXPECT_EQ(failure(sync("team/api", "qm-badkey")).status, SourceStatus::host_key_failed);
  EXPECT_EQ(failure(sync("team/api", "qm-down")).status, SourceStatus::offline);
}

TEST_F(SyncTest, QuotedPathsAndNestedRepositories) {
  // The order matters: "a/b" is mirrored first, so when "a" follows, its checkout path is already
  // a folder that holds only the nested copy. The quote in "it's/repo" has to survive the shell on
  // the host.
  for (const char* rel : {"it's/repo", "a/b", "a"}) {
    const auto got = sync(rel);
    ASSERT_EQ(failure_of(got), nullptr) << rel << ": " << failure(got).message;
    EXPECT_EQ(git_in(std::get<fs::path>(got), "rev-parse HEAD"),
              git_in(harness->remote_root() / rel, "rev-parse HEAD"))
        << rel;
  }
  // The copy of "a" holds its own copy of the nested "a/b".
  EXPECT_TRUE(fs::is_regular_file(source_folder() / "a/b/b.txt"));
  EXPECT_TRUE(leftovers(".sync-").empty());
  EXPECT_TRUE(leftovers(".backup-").empty());
}

TEST_F(SyncTest, AHostWithoutRsyncIsCopiedWithTar) {
  const auto got = sync("team/api", "qm-norsync");
  ASSERT_EQ(failure_of(got), nullptr) << failure(got).message;
  // The listing finds no rsync there, so the copy goes straight to the tar
  // stream, and so does every later sync: there is no listing to compare.
  auto runs = harness->rsync_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(lists_only(runs[0])) << runs[0];
  const fs::path checkout = std::get<fs::path>(got);
  EXPECT_EQ(git_in(checkout, "rev-parse HEAD"),
            git_in(harness->remote_root() / "team/api", "rev-parse HEAD"));
  // fsck reads the objects and checks them against their hashes, so a damaged or cut stream would
  // show up here.
  EXPECT_EQ(git_in(checkout, "fsck --no-progress"), "");
  EXPECT_EQ(git_in(checkout, "status --porcelain"), "");
  EXPECT_TRUE(leftovers(".sync-").empty());
  const ino_t copy_inode = inode_of(checkout);
  harness->clear_rsync_runs();
  ASSERT_EQ(failure_of(sync("team/api", "qm-norsync")), nullptr);
  EXPECT_EQ(harness->rsync_runs().size(), 1u);
  // A new inode means the whole folder was swapped, unlike the rsync case where an unchanged copy
  // stays in place.
  EXPECT_NE(inode_of(checkout), copy_inode);
  EXPECT_EQ(git_in(checkout, "status --porcelain"), "");
  EXPECT_TRUE(leftovers(".sync-").empty());
  EXPECT_TRUE(leftovers(".backup-").empty());
}

// Processes of a group that are still running (zombies have ended).
std::vector<pid_t> live_members(pid_t group) {
  std::vector<pid_t> out;
  for (const pid_t pid : testing::all_processes()) {
    // A process can end between the listing and this read, and then there is no stat to look at.
    const auto stat = testing::process_stat(pid);
    if (stat && stat->group == group && stat->state != 'Z') out.push_back(pid);
  }
  return out;
}

TEST_F(SyncTest, CancellingDuringRsyncStopsItAndKeepsTheCopy) {
  // This first sync installs the copy that the cancelled one must leave alone.
  ASSERT_EQ(failure_of(sync("team/api")), nullptr);
  const fs::path checkout = source_folder() / "team/api";
  const std::string head = git_in(checkout, "rev-parse HEAD");
  const ino_t readme_inode = inode_of(checkout / "README.md");

  const fs::path stalled = harness->scratch() / "stalled-ssh";
  harness->stall_rsync(stalled);
  CancelFlag flag;
  Outcome<fs::path> got = fs::path();
  // The sync blocks while rsync is stalled, so it runs on its own thread and leaves this one free
  // to set the flag.
  std::thread job([&] { got = runtime::with_cancel_flag(flag, [&] { return sync("team/api"); }); });
  pid_t stalled_pid = 0;
  // The file may not exist yet or may still be empty; reading a number then fails, and the check
  // is tried again until the pid is there.
  ASSERT_TRUE(testing::eventually([&] {
    std::ifstream in(stalled);
    return static_cast<bool>(in >> stalled_pid);
  }));
  const auto stalled_stat = testing::process_stat(stalled_pid);
  ASSERT_TRUE(stalled_stat);
  const pid_t group = stalled_stat->group;
  ASSERT_GT(group, 0);
  // If the group were the test's own, live_members would always find the test itself and the wait
  // for an empty group could not succeed.
  ASSERT_NE(group, ::getpgrp());
  ASSERT_FALSE(live_members(group).empty());
  // The flag is set only once the group is known to be alive, so the cancel lands in the middle of
  // a run and not before it.
  flag.set();
  job.join();
  harness->release_rsync_stall();

  EXPECT_EQ(failure(got),
            (SourceFailure{"rsync was stopped: the request was abandoned", SourceStatus::offline}));
  // The sync may return a moment before the last process of the group is gone, hence the wait.
  EXPECT_TRUE(testing::eventually([&] { return live_members(group).empty(); }));
  EXPECT_TRUE(testing::process_ended(stalled_pid));
  EXPECT_TRUE(leftovers(".sync-").empty());
  EXPECT_TRUE(leftovers(".backup-").empty());
  // The same head and the same inode show that the old copy was neither replaced nor rewritten.
  EXPECT_EQ(git_in(checkout, "rev-parse HEAD"), head);
  EXPECT_EQ(inode_of(checkout / "README.md"), readme_inode);
}

TEST_F(SyncTest, TwoSyncsOfOneRepositoryTakeTurns) {
  // The latch holds each thread until both have arrived, so that the two syncs start as close
  // together as possible.
  std::latch start(2);
  Outcome<fs::path> results[2] = {fs::path(), fs::path()};
  std::thread syncs[2];
  for (int i = 0; i < 2; ++i) {
    syncs[i] = std::thread([&, i] {
      start.arrive_and_wait();
      results[i] = sync("team/api");
    });
  }
  // Each thread writes only its own slot, and the slots are read after both joins, so no lock is
  // needed.
  for (auto& t : syncs) t.join();
  for (const auto& r : results) ASSERT_EQ(failure_of(r), nullptr) << failure(r).message;
  // The second starts from the first's result: its listing finds it current.
  const auto runs = harness->rsync_runs();
  // The order is listing, copy, listing. Without turns, both syncs could list before either had
  // copied, and two copies would follow.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_TRUE(lists_only(runs[0])) << runs[0];
  EXPECT_FALSE(lists_only(runs[1])) << runs[1];
  EXPECT_FALSE(has_link_dest(runs[1])) << runs[1];
  EXPECT_TRUE(lists_only(runs[2])) << runs[2];
  EXPECT_TRUE(leftovers(".sync-").empty());
  EXPECT_TRUE(leftovers(".backup-").empty());
}

// The path "outer/inner/sub" holds no ".." and passes as text, so the refusal has to come from
// where the path leads on disk.
TEST_F(SyncTest, ALinkInsideAMirroredRepositoryNeverLeadsTheSwapOutOfTheCache) {
  ASSERT_EQ(failure_of(sync("outer")), nullptr);
  // The mirror keeps links as links. Without this link in the cache the test would prove nothing.
  ASSERT_TRUE(fs::is_symlink(source_folder() / "outer/inner"));
  // This is the repository behind the link. A swap that followed the link would move it aside, so
  // its head and its file are checked at the end.
  const fs::path real_sub = harness->remote_root() / "inner-real/sub";
  const std::string head = git_in(real_sub, "rev-parse HEAD");

  const auto got = sync("outer/inner/sub");
  EXPECT_EQ(failure(got),
            (SourceFailure{"repository path leaves the SSH cache", SourceStatus::offline}));
  EXPECT_TRUE(leftovers(".sync-").empty());
  EXPECT_TRUE(leftovers(".backup-").empty());
  EXPECT_EQ(git_in(real_sub, "rev-parse HEAD"), head);
  EXPECT_TRUE(fs::is_regular_file(real_sub / "s.txt"));
}

}  // namespace
}  // namespace qm::remote

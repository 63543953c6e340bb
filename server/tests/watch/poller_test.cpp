// The git poller on real repositories, with and without a file watcher: what
// reaches `events`, the index kick and the stored snapshot.
#include "watch/poller.h"

#include <gtest/gtest.h>

#include "state/app_state.h"
#include "fswatch/file_watcher.h"
#include "fswatch/pending_changes.h"
#include "git/refs_cache.h"
#include "runtime/runtime.h"
#include "runtime/task_handle.h"
#include "store/index_db.h"
#include "store/main_db.h"
#include "support/git_fixture.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "watch/file_events.h"

namespace qm::watch::poller {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using events::ChangeEvent;

// A server's state around one repository, with its poller running and a
// receiver of every event sent.
class PollerRig {
 public:
  explicit PollerRig(std::chrono::milliseconds interval = 60s) {
    testing::use_fixture_git_environment();
    rt_.start();
    Config c;
    c.db_path = dir_ / "data/veld-mark.db";
    c.index_db_path = dir_ / "data/index.db";
    c.code_root = dir_.path();
    c.poll_interval = interval;
    auto config = std::make_shared<const Config>(c);
    store::IndexDb index_db(c.index_db_path, store::open_index_db(c.index_db_path, false), false);
    state_ = state::AppState::create(store::open_main_db(c.main_db_settings()), index_db,
                                   "2026-01-02T03:04:05Z", config, tx_);
    repo_.write("a.txt", "a\n");
    repo_.commit_all("first");
  }
  ~PollerRig() {
    task_.abort();
    testing::eventually([&] { return task_.finished(); });
    if (repo_state_) {
      if (auto w = repo_state_->set_fs_watcher(nullptr)) w->close();
    }
  }

  // Opens `checkout` as the opening job would (first snapshot, the watcher when
  // asked) and starts its poller.
  void start(bool with_watcher, fs::path checkout = {},
             std::shared_ptr<PollCounts> counts = nullptr) {
    state::RepoState::Init init;
    init.slug = "demo";
    init.name = "demo";
    init.path = checkout.empty() ? repo_.path() : checkout;
    repo_state_ = std::make_shared<state::RepoState>(std::move(init));
    repo_state_->set_refs(std::make_shared<const git::RefsSnapshot>(
        git::read_refs(git::RepoLocation{repo_state_->path, std::nullopt})));
    if (with_watcher) {
      auto watcher = open_file_watcher(*repo_state_);
      ASSERT_TRUE(watcher);
      watcher->mark_active();
      repo_state_->set_fs_watcher(watcher);
    }
    // An hour-long safety net: whatever arrives came through the watcher.
    PollTimings timings{
        .events_safety = std::chrono::milliseconds(1h), .wake_settle = 40ms, .counts = counts};
    task_ = runtime::spawn_task(rt_.io().get_executor(), poll_repo(state_, repo_state_, timings),
                                "poller");
  }

  // The next event, or nothing within the patience of a test.
  std::optional<ChangeEvent> next() {
    std::optional<ChangeEvent> got;
    testing::eventually([&] {
      auto r = rx_.try_recv();
      if (r && std::holds_alternative<ChangeEvent>(*r)) got = std::get<ChangeEvent>(*r);
      return got.has_value();
    });
    return got;
  }
  // The next "changed" event's refs; "git_operation" events on the way are skipped.
  std::vector<std::string> next_changed() {
    for (;;) {
      std::optional<ChangeEvent> e = next();
      if (!e) return {"<nothing>"};
      if (auto* c = std::get_if<ChangeEvent::Changed>(&e->value)) {
        EXPECT_EQ(c->slug, "demo");
        return c->refs;
      }
    }
  }
  // True once the poller took a sample and waits on the watcher again.
  bool wait_idle() {
    return testing::eventually([&] { return repo_state_->pending->git_wake.waiting() == 1; });
  }
  bool no_event_now() { return !rx_.try_recv().has_value(); }
  // Packs the refs and gives the git directory's stamps the age a repository
  // at rest has: a young one is never trusted.
  void pack_and_age() {
    git("pack-refs --all");
    testing::run_shell_ok("cd " + (repo_.path() / ".git").string() +
                          " && touch -d 2020-01-01 . HEAD packed-refs refs refs/heads refs/tags");
  }
  std::string git(const std::string& args) { return repo_.git(args); }

  testing::TempDir dir_;
  runtime::Runtime rt_{4};
  std::pair<events::Sender, events::Receiver> channel_ = events::channel();
  events::Sender& tx_ = channel_.first;
  events::Receiver& rx_ = channel_.second;
  std::shared_ptr<state::AppState> state_;
  testing::GitRepo repo_{dir_ / "demo"};
  std::shared_ptr<state::RepoState> repo_state_;
  runtime::TaskHandle task_;
};

TEST(Poller, RefsThatMoveReachThePagesThroughTheWatcher) {
  PollerRig rig;
  rig.start(true);
  ASSERT_TRUE(rig.wait_idle());
  rig.repo_.write("a.txt", "b\n");
  rig.repo_.commit_all("second");
  EXPECT_EQ(rig.next_changed(), (std::vector<std::string>{"HEAD", "refs/heads/main"}));
  EXPECT_TRUE(rig.repo_state_->index_kick->try_take());
  EXPECT_EQ(rig.repo_state_->refs_snapshot()->head, rig.git("rev-parse HEAD"));
  EXPECT_EQ(rig.repo_state_->default_branch(), "main");

  rig.git("branch other");
  EXPECT_EQ(rig.next_changed(), std::vector<std::string>{"refs/heads/other"});
  rig.git("switch -q other");
  EXPECT_EQ(rig.next_changed(), std::vector<std::string>{"HEAD"});
  rig.git("switch -q main");
  EXPECT_EQ(rig.next_changed(), std::vector<std::string>{"HEAD"});
  rig.git("branch -D other");
  EXPECT_EQ(rig.next_changed(), std::vector<std::string>{"refs/heads/other"});

  // A fetch moves remote-tracking refs only.
  testing::GitRepo upstream(rig.dir_ / "upstream", false);
  upstream.git("clone -q " + rig.repo_.path().string() + " .");
  upstream.write("u.txt", "u\n");
  upstream.commit_all("upstream");
  rig.git("remote add origin " + upstream.path().string());
  rig.git("fetch -q origin");
  EXPECT_EQ(rig.next_changed(), std::vector<std::string>{"refs/remotes/origin/main"});
}

TEST(Poller, AConflictedMergeIsAnOperationUntilItIsAborted) {
  PollerRig rig;
  rig.git("switch -q -c side");
  rig.repo_.write("a.txt", "side\n");
  rig.repo_.commit_all("side");
  rig.git("switch -q main");
  rig.repo_.write("a.txt", "main\n");
  rig.repo_.commit_all("main");
  rig.start(true);
  ASSERT_TRUE(rig.wait_idle());

  EXPECT_NE(rig.repo_.try_git("merge side").exit_code, 0);
  // git takes and lets go of its index lock three times before it writes
  // MERGE_HEAD, and writes MERGE_HEAD before MERGE_MSG, so a sample on the way
  // may see a lock, no operation at all between two locks (which is then
  // announced as such), or a merge without its message.
  std::optional<git::GitOperation> merge;
  while (!merge || !merge->message) {
    std::optional<ChangeEvent> e = rig.next();
    ASSERT_TRUE(e);
    auto* g = std::get_if<ChangeEvent::GitOperation>(&e->value);
    ASSERT_TRUE(g) << "only git_operation events while the merge starts";
    if (g->operation && g->operation->kind != "lock") merge = g->operation;
  }
  EXPECT_EQ(merge->kind, "merge");
  EXPECT_EQ(merge->label, "Merge in progress");
  EXPECT_NE(merge->message->find("Merge branch 'side'"), std::string::npos);

  // Refs that move meanwhile are not read while the merge lasts.
  rig.git("update-ref refs/heads/during HEAD");
  ASSERT_TRUE(rig.wait_idle());
  rig.git("merge --abort");
  for (;;) {
    std::optional<ChangeEvent> e = rig.next();
    ASSERT_TRUE(e);
    ASSERT_FALSE(std::holds_alternative<ChangeEvent::Changed>(e->value))
        << "changed during the merge";
    auto* g = std::get_if<ChangeEvent::GitOperation>(&e->value);
    ASSERT_TRUE(g);
    if (!g->operation) break;
  }
  // Everything that moved, then HEAD, which an ended operation always names.
  EXPECT_EQ(rig.next_changed(), (std::vector<std::string>{"refs/heads/during", "HEAD"}));
}

// The kind of the next "git_operation" event ("" for none), skipping nothing.
std::string next_operation(PollerRig& rig) {
  std::optional<ChangeEvent> e = rig.next();
  if (!e) return "<nothing>";
  auto* g = std::get_if<ChangeEvent::GitOperation>(&e->value);
  if (!g) return "<other event>";
  return g->operation ? std::string(g->operation->kind) : "";
}

TEST(Poller, AnEndIsJudgedAgainstTheLastOperationThatWasNotALock) {
  PollerRig rig;
  rig.start(true);
  ASSERT_TRUE(rig.wait_idle());
  const fs::path git_dir = rig.repo_.path() / ".git";
  const std::string head = rig.git("rev-parse HEAD");

  // An index lock alone comes and goes; nothing is forced afterwards.
  testing::write_file(git_dir / "index.lock", "");
  EXPECT_EQ(next_operation(rig), "lock");
  fs::remove(git_dir / "index.lock");
  EXPECT_EQ(next_operation(rig), "");
  rig.git("branch after-lock");
  EXPECT_EQ(rig.next_changed(), std::vector<std::string>{"refs/heads/after-lock"});

  // A merge whose last sample saw only the lock it took while ending.
  // The message first: a sample between the two files must not see a merge
  // without it (that would be a second "git_operation").
  testing::write_file(git_dir / "MERGE_MSG", "Merge side\n");
  testing::write_file(git_dir / "MERGE_HEAD", head + "\n");
  EXPECT_EQ(next_operation(rig), "merge");
  testing::write_file(git_dir / "index.lock", "");
  fs::remove(git_dir / "MERGE_HEAD");
  fs::remove(git_dir / "MERGE_MSG");
  EXPECT_EQ(next_operation(rig), "lock");
  fs::remove(git_dir / "index.lock");
  EXPECT_EQ(next_operation(rig), "");
  EXPECT_EQ(rig.next_changed(), std::vector<std::string>{"HEAD"});
}

TEST(Poller, ALinkedWorktreeWakesForItsOwnHeadAndForCommonRefs) {
  PollerRig rig;
  const fs::path wt = rig.dir_ / "wt";
  rig.git("worktree add -q " + wt.string() + " -b wtbranch");
  rig.start(true, wt);
  ASSERT_TRUE(rig.wait_idle());
  testing::run_shell_ok("cd " + wt.string() + " && " + testing::git_fixture_env(rig.dir_.path()) +
                        " git switch -q --detach");
  EXPECT_EQ(rig.next_changed(), std::vector<std::string>{"HEAD"});
  rig.git("branch newb");
  EXPECT_EQ(rig.next_changed(), std::vector<std::string>{"refs/heads/newb"});
}

TEST(Poller, NothingMovedSendsNothingAndKicksNothing) {
  PollerRig rig;
  rig.start(true);
  ASSERT_TRUE(rig.wait_idle());
  // A wake-up with nothing behind it: one more sample, a full read, which
  // takes the flag; once the flag is down and the poller waits again, the
  // sample is done.
  fswatch::PendingChanges& pending = *rig.repo_state_->pending;
  pending.refs_touched.store(true);
  pending.git_wake.notify();
  ASSERT_TRUE(testing::eventually(
      [&] { return !pending.refs_touched.load() && pending.git_wake.waiting() == 1; }));
  EXPECT_TRUE(rig.no_event_now());
  EXPECT_FALSE(rig.repo_state_->index_kick->try_take());
}

// Every poller's waits end on one grid per period, so repositories at rest
// wake together: the end is the first grid instant strictly after now.
TEST(Poller, WaitsEndOnTheSharedGridOfTheirPeriod) {
  using std::chrono::steady_clock;
  const steady_clock::time_point anchor{std::chrono::hours(5)};
  struct Case {
    const char* name;
    steady_clock::duration now;  // after the anchor
    std::chrono::milliseconds period;
    steady_clock::duration end;  // after the anchor
  } cases[] = {
      {"at the anchor", 0ms, 400ms, 400ms},
      {"within the first period", 150ms, 400ms, 400ms},
      {"on a grid instant", 800ms, 400ms, 1200ms},
      {"just before one", 1199ms, 400ms, 1200ms},
      {"before the anchor", -150ms, 400ms, 0ms},
      {"on an instant before the anchor", -400ms, 400ms, 0ms},
      {"the safety net", 4s, 3s, 6s},
      {"a zero period counts as 1 ms", 10ms, 0ms, 11ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_tick(anchor, anchor + c.now, c.period), anchor + c.end) << c.name;
  }
}

TEST(Poller, WithoutAWatcherItSamplesOnItsPeriod) {
  PollerRig rig(0ms);
  rig.start(false);
  EXPECT_FALSE(rig.repo_state_->pending->events_active.load());
  rig.git("branch later");
  EXPECT_EQ(rig.next_changed(), std::vector<std::string>{"refs/heads/later"});
  struct Case {
    std::chrono::milliseconds configured, waited;
  } cases[] = {{0ms, 100ms}, {50ms, 100ms}, {100ms, 100ms}, {400ms, 400ms}, {60s, 60s}};
  for (const Case& c : cases) EXPECT_EQ(fixed_period(c.configured), c.waited);
}

// Refs at rest, polled on the period without a watcher: after the first
// sample the passes look at stamps on the poller's own thread and hand no
// sample to the blocking pool, yet every kind of change still arrives.
TEST(Poller, PassesOverRefsAtRestHandNoSampleToThePoolYetEveryChangeArrives) {
  PollerRig rig(0ms);
  rig.git("branch packed-one");
  rig.pack_and_age();
  const fs::path git_dir = rig.repo_.path() / ".git";
  auto counts = std::make_shared<PollCounts>();
  rig.start(false, {}, counts);

  auto rest = [&] {
    const std::size_t jobs = counts->sample_jobs.load();
    return testing::eventually([&] { return counts->passes.load() >= jobs + 5; });
  };
  ASSERT_TRUE(rest()) << counts->passes.load() << " passes, " << counts->sample_jobs.load()
                      << " sample jobs";
  EXPECT_TRUE(rig.no_event_now());

  rig.git("branch fresh");
  EXPECT_EQ(rig.next_changed(), std::vector<std::string>{"refs/heads/fresh"});
  ASSERT_TRUE(rest());
  const std::string head = rig.git("rev-parse HEAD");
  rig.git("commit -q --allow-empty -m second");
  EXPECT_EQ(rig.next_changed(), (std::vector<std::string>{"HEAD", "refs/heads/main"}));
  ASSERT_TRUE(rest());
  rig.git("update-ref refs/heads/packed-one HEAD");
  EXPECT_EQ(rig.next_changed(), std::vector<std::string>{"refs/heads/packed-one"});
  ASSERT_TRUE(rest());

  // An operation's state file appears in the git directory.
  testing::write_file(git_dir / "MERGE_HEAD", head + "\n");
  EXPECT_EQ(next_operation(rig), "merge");
  fs::remove(git_dir / "MERGE_HEAD");
  EXPECT_EQ(next_operation(rig), "");
  EXPECT_EQ(rig.next_changed(), std::vector<std::string>{"HEAD"});
  ASSERT_TRUE(rest());

  // HEAD written in place, as no git does but a person might.
  testing::write_file(git_dir / "HEAD", "ref: refs/heads/fresh\n");
  EXPECT_EQ(rig.next_changed(), std::vector<std::string>{"HEAD"});
  EXPECT_EQ(rig.repo_state_->refs_snapshot()->head_ref, "refs/heads/fresh");
}

// Refs at rest read again in full, as after each change a watcher sees under
// refs/: the stored snapshot stays the very one, so no pass parses or copies
// the refs of a repository at rest, and nothing is announced.
TEST(Poller, FullReadsOfRefsAtRestKeepTheStoredSnapshotItself) {
  PollerRig rig(0ms);
  for (const char* name : {"one", "two", "three"}) rig.git(std::string("branch ") + name);
  rig.pack_and_age();
  auto counts = std::make_shared<PollCounts>();
  rig.start(false, {}, counts);
  ASSERT_TRUE(testing::eventually([&] { return counts->passes.load() >= 3; }));
  const git::RefsSnapshot* kept = rig.repo_state_->refs_snapshot().get();
  fswatch::PendingChanges& pending = *rig.repo_state_->pending;
  for (int i = 0; i < 3; ++i) {
    const std::size_t jobs = counts->sample_jobs.load();
    pending.refs_touched = true;
    // The sample took the flag; once the pass after it starts, it has stored.
    ASSERT_TRUE(testing::eventually([&] { return !pending.refs_touched.load(); }));
    const std::size_t pass = counts->passes.load();
    ASSERT_TRUE(testing::eventually([&] { return counts->passes.load() > pass; }));
    EXPECT_GT(counts->sample_jobs.load(), jobs);
    EXPECT_EQ(rig.repo_state_->refs_snapshot().get(), kept) << i;
  }
  EXPECT_TRUE(rig.no_event_now());
}

TEST(Poller, NoGitEntryMeansNoRefsEvenInsideAnEnclosingRepository) {
  testing::use_fixture_git_environment();
  testing::TempDir dir;
  testing::GitRepo enclosing(dir / "home");
  enclosing.write("a.txt", "a\n");
  enclosing.commit_all("first");
  // A folder inside a repository: git itself would find that one.
  const fs::path inner = enclosing.path() / "plain";
  fs::create_directories(inner);
  state::RepoState::Init init;
  init.slug = "plain";
  init.path = inner;
  state::RepoState repo(std::move(init));
  Config config;
  git::RefsCache cache;
  Sample sample = sample_refs_job(repo, config, cache);
  EXPECT_FALSE(sample.operation);
  EXPECT_FALSE(sample.refs);

  init = {};
  init.slug = "home";
  init.path = enclosing.path();
  state::RepoState home(std::move(init));
  sample = sample_refs_job(home, config, cache);
  ASSERT_TRUE(sample.refs);
  EXPECT_EQ(sample.refs->head, enclosing.git("rev-parse HEAD"));
}

}  // namespace
}  // namespace qm::watch::poller

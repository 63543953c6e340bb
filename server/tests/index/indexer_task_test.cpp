// The indexer task on a real runtime, a real AppState and real passes over a
// git checkout, with its clock and sleeps in the test's hands: which pass runs
// when, which waits it takes and for how long, and which "indexed" events it
// sends. Sleeps the script lets through end at once; the others wait until
// the task is stopped, which holds the task still where the test looks.
#include "index/indexer_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "events/events.h"
#include "index/index_state.h"
#include "runtime/first_of.h"
#include "runtime/runtime.h"
#include "runtime/task_handle.h"
#include "sqlite/sqlite_error.h"
#include "store/index_db.h"
#include "store/main_db.h"
#include "support/git_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace qm::index {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The values are the positions of the alternatives in IndexPassMode, since start() records
// mode.index(). Reordering that variant means renumbering here.
enum ModeKind { kFull = 0, kFocused = 1, kContent = 2 };

// What the task did, and what the test lets it do.
struct Script {
  // Guards sleeps and modes, which the task fills on the runtime's threads while the test reads
  // them. immediate and hook are not guarded for assignment, so tests set them before start().
  std::mutex mu;
  std::vector<std::pair<IndexerDelay, milliseconds>> sleeps;
  std::vector<int> modes;
  // Whether the nth sleep (from 0) of this kind ends at once.
  std::function<bool(IndexerDelay, std::size_t)> immediate = [](IndexerDelay, std::size_t) {
    // By default no sleep ends, so the task halts at the first wait it takes.
    return false;
  };
  // Runs before pass n (from 0); an outcome replaces the pass.
  std::function<std::optional<IndexPassOutcome>(std::size_t, const IndexPassMode&)> hook;
  // Milliseconds on the task's clock. It moves only when a test moves it, so a real pass takes no
  // time at all unless a hook adds some.
  std::atomic<std::int64_t> clock_ms{0};

  std::vector<milliseconds> sleeps_of(IndexerDelay kind) {
    std::lock_guard lock(mu);
    std::vector<milliseconds> out;
    for (auto& [k, d] : sleeps) {
      if (k == kind) out.push_back(d);
    }
    return out;
  }
  std::vector<int> mode_list() {
    std::lock_guard lock(mu);
    return modes;
  }
};

// Records the sleep, then ends it or parks. The script is taken by value so that the coroutine
// keeps it alive for as long as it is suspended.
boost::asio::awaitable<void> scripted_sleep(std::shared_ptr<Script> script, IndexerDelay kind,
                                            milliseconds d) {
  bool at_once = false;
  {
    // The lock must be gone before the co_await: a parked sleep that still held it would block the
    // test in sleeps_of(). immediate runs under this lock, so it must not call sleeps_of() or
    // mode_list(), which take the same mutex.
    std::lock_guard lock(script->mu);
    std::size_t nth = 0;
    // Counted before this sleep is added, so nth starts at 0 for each kind: after Settle, Backoff,
    // Settle the next Settle gets 2 and the next Backoff 1.
    for (auto& [k, _] : script->sleeps) nth += k == kind ? 1 : 0;
    script->sleeps.emplace_back(kind, d);
    at_once = script->immediate(kind, nth);
  }
  if (at_once) co_return;
  co_await runtime::never<std::monostate>();
}

// A default outcome counts as failed. A hook that stands in for a successful pass has to clear the
// flag itself.
IndexPassOutcome failed_outcome() { return IndexPassOutcome{}; }

// A test writes its files, calls make_state(), adjusts the script and the pending changes, and
// then calls start(). After that it waits with sleeps_reach() or events_reach() before it checks
// anything, because the task runs on other threads.
class IndexerTask : public ::testing::Test {
 protected:
  IndexerTask() : runtime_(2) {
    testing::use_fixture_git_environment();
    runtime_.start();
  }
  ~IndexerTask() override {
    // The task uses the state, the script and the checkout, so it has to be finished before the
    // members are destroyed. abort() alone does not wait for that.
    task_.abort();
    EXPECT_TRUE(testing::eventually([&] { return task_.finished(); }));
  }

  // The tweak has to come in here, because the config is copied into a shared const object right
  // after it and cannot change later.
  void make_state(const std::function<void(Config&)>& tweak = {}) {
    Config c;
    c.code_root = dir_ / "code";
    c.db_path = dir_ / "data/veld-mark.db";
    c.index_db_path = dir_ / "cache/index.db";
    if (tweak) tweak(c);
    auto config = std::make_shared<const Config>(c);
    auto main_db = store::open_main_db(config->main_db_settings());
    store::IndexDb index_db(c.index_db_path, store::open_index_db(c.index_db_path, false), false);
    auto [sender, first] = events::channel();
    state_ = state::AppState::create(std::move(main_db), std::move(index_db), "2026-01-02T03:04:05Z",
                                   config, std::move(sender));
    // Subscribed before the task exists, so the event of the very first pass cannot be missed.
    receiver_.emplace(state_->events.subscribe());
    state::RepoState::Init init;
    init.slug = "demo";
    init.name = "demo";
    init.rel_path = "demo";
    init.path = repo_.path();
    // The same id is used by stored_state() to find the repository's row.
    init.id = 1;
    init.cache_bytes = 1 << 20;
    repo_state_ = std::make_shared<state::RepoState>(std::move(init));
  }

  void start() {
    IndexerSeams seams;
    // The seams capture this copy rather than the fixture, so they stay valid on their own for as
    // long as the task holds them.
    auto script = script_;
    seams.now = [script] { return Clock::time_point() + milliseconds(script->clock_ms.load()); };
    seams.sleep = [script](IndexerDelay kind, milliseconds d) {
      return scripted_sleep(script, kind, d);
    };
    seams.before_pass = [script](const IndexPassMode& mode) -> std::optional<IndexPassOutcome> {
      std::size_t n = 0;
      {
        std::lock_guard lock(script->mu);
        n = script->modes.size();
        // The mode is recorded before the hook is asked, so passes a hook replaces appear in the
        // list as well.
        script->modes.push_back(static_cast<int>(mode.index()));
      }
      // Called outside the lock, so a hook may use the script's own readers. An empty result lets
      // the real pass run.
      return script->hook ? script->hook(n, mode) : std::nullopt;
    };
    task_ = runtime::spawn_task(runtime_.io().get_executor(),
                                run_indexer(state_, repo_state_, std::move(seams)), "indexer");
  }

  // The "indexed" events sent so far.
  std::vector<events::ChangeEvent::Indexed> indexed() {
    // Receiving takes an event off the channel, so everything drained is kept in seen_ and each
    // call returns the full list from the start. Other kinds of event are dropped.
    while (auto got = receiver_->try_recv()) {
      if (auto* e = std::get_if<events::ChangeEvent>(&*got)) {
        if (auto* i = std::get_if<events::ChangeEvent::Indexed>(&e->value)) seen_.push_back(*i);
      }
    }
    return seen_;
  }
  // Waits for at least n events. A test that needs exactly n checks the size as well, once the
  // task is parked.
  bool events_reach(std::size_t n) {
    return testing::eventually([&] { return indexed().size() >= n; });
  }
  // A sleep is listed before it parks, so when the last one reached is of a kind the script does
  // not let through, the passes before it are over and their results can be checked.
  bool sleeps_reach(IndexerDelay kind, std::size_t n) {
    return testing::eventually([&] { return script_->sleeps_of(kind).size() >= n; });
  }
  IndexState stored_state() {
    auto conn = store::index_conn(state_->index_db);
    return read_index_state(*conn, 1);
  }

  testing::TempDir dir_;
  testing::GitRepo repo_{dir_ / "code/demo"};
  runtime::Runtime runtime_;
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<state::RepoState> repo_state_;
  std::optional<events::Receiver> receiver_;
  std::vector<events::ChangeEvent::Indexed> seen_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  runtime::TaskHandle task_;
};

TEST(IndexerWaits, PollingWaitIsElapsedTimesFactorClamped) {
  struct Case {
    std::int64_t elapsed, min, max, want;
    // 200 x 6 = 1200 is raised to 2000, 5000 x 6 = 30000 lies within the bounds, and a factor of 0
    // falls back to the minimum of 100. INT64_MAX / 2 times 6 does not fit in 64 bits, so the
    // product has to be capped without overflowing.
    std::uint32_t factor;
  } cases[] = {
      {200, 2000, 60000, 2000, 6},    {5000, 2000, 60000, 30000, 6},
      {10000, 2000, 60000, 60000, 6}, {0, 2000, 60000, 2000, 6},
      {500, 100, 60000, 100, 0},      {INT64_MAX / 2, 2000, 60000, 60000, 6},
      {1000, 2000, 2000, 2000, 6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        poll_wait(milliseconds(c.elapsed), c.factor, milliseconds(c.min), milliseconds(c.max)),
        milliseconds(c.want))
        << c.elapsed << " x " << c.factor;
  }
  // The wait is 2 to the power of n seconds, capped at 60: the sixth failure in a row would give
  // 64.
  const std::int64_t backoff[] = {2, 4, 8, 16, 32, 60, 60, 60};
  for (std::uint32_t n = 1; n <= 8; ++n) EXPECT_EQ(failure_backoff(n).count(), backoff[n - 1]);
}

TEST_F(IndexerTask, FailuresBackOffWalkingEverythingAndKeepThePendingChanges) {
  repo_.write("a.txt", "alpha\n");
  repo_.write("b.txt", "beta\n");
  make_state();
  repo_state_->pending->events_active.store(true);
  // Collected before the start: the first pass is full all the same.
  fswatch::record_paths(*repo_state_->pending, {"a.txt"});
  auto pending_seen = std::make_shared<std::vector<bool>>();
  auto pending = repo_state_->pending;
  script_->hook = [pending_seen, pending](std::size_t n,
                                          const IndexPassMode&) -> std::optional<IndexPassOutcome> {
    // Looks before the next line records b.txt, so the entry for pass 0 tells only whether a.txt
    // was still pending.
    pending_seen->push_back(fswatch::has_pending(*pending));
    if (n == 0) fswatch::record_paths(*pending, {"b.txt"});
    if (n < 3 || n == 4) return failed_outcome();
    return std::nullopt;
  };
  script_->immediate = [](IndexerDelay kind, std::size_t) {
    return kind == IndexerDelay::Backoff || kind == IndexerDelay::Settle;
  };
  start();
  ASSERT_TRUE(sleeps_reach(IndexerDelay::Reconcile, 1));
  EXPECT_EQ(script_->sleeps_of(IndexerDelay::Backoff),
            (std::vector<milliseconds>{milliseconds(2000), milliseconds(4000), milliseconds(8000),
                                       milliseconds(2000)}));
  // After each failure a full pass; the change made during the first one
  // waited through every failure and came as a focused pass after the first
  // success; its failure starts the count again at 2 s.
  EXPECT_EQ(script_->mode_list(), (std::vector<int>{kFull, kFull, kFull, kFull, kFocused, kFull}));
  // The first full pass had already taken a.txt, so it sees nothing pending. b.txt then stays
  // through passes 1 to 3, and the focused pass 4 takes it before it runs. The vector has no lock:
  // it is read only after the task has parked.
  EXPECT_EQ(*pending_seen, (std::vector<bool>{false, true, true, true, false, false}));
  ASSERT_TRUE(events_reach(1));
  EXPECT_EQ(indexed().size(), 1u);
  // Both files were on disk from the start, so pass 3 stored them together. The last full pass
  // found nothing new and sent no event.
  EXPECT_EQ(indexed()[0].generation, 1);
}

TEST_F(IndexerTask, ARebuiltDatabaseComesBeforeMoreContent) {
  repo_.write("a.txt", "alpha\n");
  make_state();
  auto state = state_;
  // Pass 0 is replaced by an outcome that offers two next steps at once: content is left over, and
  // the database was rebuilt meanwhile. The rebuild has to win, because the leftover rows belonged
  // to the old file.
  script_->hook = [state](std::size_t n, const IndexPassMode&) -> std::optional<IndexPassOutcome> {
    if (n != 0) return std::nullopt;
    state->index_db.rebuilds().raise();
    IndexPassOutcome more;
    more.failed = false;
    more.did_work = true;
    more.more_pending = true;
    return more;
  };
  // Content gaps end at once, so a wrong turn into a content pass would show in the mode list
  // instead of leaving the task parked.
  script_->immediate = [](IndexerDelay kind, std::size_t) {
    return kind == IndexerDelay::ContentGap;
  };
  start();
  ASSERT_TRUE(sleeps_reach(IndexerDelay::PollWait, 1));
  EXPECT_EQ(script_->mode_list(), (std::vector<int>{kFull, kFull}));
  EXPECT_TRUE(script_->sleeps_of(IndexerDelay::ContentGap).empty());
}

TEST_F(IndexerTask, ACorruptDatabaseRebuiltWhileWaitingBringsAFullPassAtOnce) {
  repo_.write("a.txt", "alpha\n");
  make_state();
  start();
  ASSERT_TRUE(events_reach(1));
  ASSERT_TRUE(sleeps_reach(IndexerDelay::PollWait, 1));
  EXPECT_TRUE(repo_state_->index_live.load());
  EXPECT_EQ(repo_state_->generation.load(), 1u);

  // The poll wait never ends by itself in this test, so a second event can come only from the
  // rebuild waking the task.
  store::rebuild_corrupt_index_db(
      state_->index_db,
      sqlite::SqliteError(11 /* SQLITE_CORRUPT */, "database disk image is malformed"));
  ASSERT_TRUE(events_reach(2));
  const auto events = indexed();
  EXPECT_EQ(events[1].generation, 1);  // a fresh file counts from the start
  EXPECT_TRUE(events[1].files_changed);
  EXPECT_EQ(events[1].files_total, 1);
  EXPECT_EQ(script_->mode_list(), (std::vector<int>{kFull, kFull}));
  // The poll wait lost to the rebuild; the next one is a new wait.
  ASSERT_TRUE(sleeps_reach(IndexerDelay::PollWait, 2));
  task_.abort();
  ASSERT_TRUE(testing::eventually([&] { return task_.finished(); }));
  // index_live drops when the task ends, even when it is aborted in the middle of a wait.
  EXPECT_FALSE(repo_state_->index_live.load());
}

TEST_F(IndexerTask, PollingWaitsTheLastPassTimesTheFactor) {
  repo_.write("a.txt", "alpha\n");
  make_state([](Config& c) { c.index_backoff_factor = 6; });
  // The hook belongs to the script, so it reaches the script without owning
  // it: a shared pointer here would keep both alive for good.
  Script* script = script_.get();
  // Times the factor 6 these give 600, 3000 and 120000 ms. The default bounds turn the first into
  // 2000 and the last into 60000.
  const std::int64_t took[] = {100, 500, 20000};
  script_->hook = [script, took](std::size_t n,
                                 const IndexPassMode&) -> std::optional<IndexPassOutcome> {
    // Moving the clock here makes the pass look that long to the task, though the real pass still
    // runs afterwards.
    if (n < 3) script->clock_ms += took[n];
    return std::nullopt;
  };
  // The first two poll waits end and the third parks, which makes exactly three passes.
  script_->immediate = [](IndexerDelay kind, std::size_t nth) {
    return kind == IndexerDelay::PollWait && nth < 2;
  };
  start();
  ASSERT_TRUE(sleeps_reach(IndexerDelay::PollWait, 3));
  EXPECT_EQ(
      script_->sleeps_of(IndexerDelay::PollWait),
      (std::vector<milliseconds>{milliseconds(2000), milliseconds(3000), milliseconds(60000)}));
  // Nothing moved after the first pass: one event only.
  EXPECT_EQ(indexed().size(), 1u);
}

TEST_F(IndexerTask, ContentPassesFollowABatchUntilNothingIsLeft) {
  for (std::size_t i = 0; i < 10; ++i)
    repo_.write("f" + std::to_string(i) + ".txt", std::string(i + 1, 'y'));
  // Ten files in batches of 4 need three passes, with 4, 8 and 10 files indexed in the end.
  make_state([](Config& c) { c.index_batch = 4; });
  script_->immediate = [](IndexerDelay kind, std::size_t) {
    return kind == IndexerDelay::ContentGap;
  };
  start();
  ASSERT_TRUE(sleeps_reach(IndexerDelay::PollWait, 1));
  const auto events = indexed();
  ASSERT_EQ(events.size(), 3u);
  const std::int64_t want_indexed[] = {4, 8, 10};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].generation, 1);
    EXPECT_EQ(events[i].files_total, 10);
    EXPECT_EQ(events[i].files_indexed, want_indexed[i]);
    // Only the full pass changes the set of files. The content passes send an event for their
    // progress but keep generation 1.
    EXPECT_EQ(events[i].files_changed, i == 0);
  }
  // There is a gap before each content pass and none after the last, so three passes take two
  // gaps.
  EXPECT_EQ(script_->sleeps_of(IndexerDelay::ContentGap),
            (std::vector<milliseconds>{milliseconds(50), milliseconds(50)}));
  EXPECT_EQ(script_->mode_list(), (std::vector<int>{kFull, kContent, kContent}));
}

TEST_F(IndexerTask, AFileLimitedTreeReconcilesQuietly) {
  for (int i = 0; i < 30; ++i) repo_.write("f" + std::to_string(100 + i) + ".txt", "x\n");
  make_state([](Config& c) {
    c.index_max_files = 10;
    c.index_reconcile_interval = milliseconds(500);
  });
  repo_state_->pending->events_active.store(true);
  // Lets one reconcile through and parks at the second, so the same tree is walked in full exactly
  // twice.
  script_->immediate = [](IndexerDelay kind, std::size_t nth) {
    return kind == IndexerDelay::Reconcile && nth == 0;
  };
  start();
  ASSERT_TRUE(sleeps_reach(IndexerDelay::Reconcile, 2));
  EXPECT_EQ(script_->sleeps_of(IndexerDelay::Reconcile).front(), milliseconds(500));
  EXPECT_EQ(script_->mode_list(), (std::vector<int>{kFull, kFull}));
  // The second walk is cut at the same 10 files and finds nothing to change. Being partial must
  // not count as news, or each reconcile would send an event.
  ASSERT_EQ(indexed().size(), 1u);
  EXPECT_EQ(indexed()[0].files_total, 10);
  EXPECT_TRUE(stored_state().partial);
}

TEST_F(IndexerTask, FileEventsSettleIntoAFocusedPass) {
  repo_.write("a.txt", "alpha\n");
  repo_.write("src/b.rs", "beta\n");
  make_state();
  repo_state_->pending->events_active.store(true);
  // Reconcile sleeps stay parked, so only the recorded path can bring on the second pass.
  script_->immediate = [](IndexerDelay kind, std::size_t) { return kind == IndexerDelay::Settle; };
  start();
  ASSERT_TRUE(sleeps_reach(IndexerDelay::Reconcile, 1));
  repo_.write("src/b.rs", "beta gamma\n");
  // Recorded after the write, so the focused pass it leads to is sure to read the new text.
  fswatch::record_paths(*repo_state_->pending, {"src/b.rs"});
  ASSERT_TRUE(events_reach(2));
  EXPECT_EQ(script_->mode_list(), (std::vector<int>{kFull, kFocused}));
  EXPECT_EQ(script_->sleeps_of(IndexerDelay::Settle), std::vector<milliseconds>{milliseconds(250)});
  EXPECT_EQ(indexed()[1].generation, 2);
  EXPECT_TRUE(indexed()[1].files_changed);
  // A kick alone, with nothing pending, starts no pass in event mode.
  ASSERT_TRUE(sleeps_reach(IndexerDelay::Reconcile, 2));
  repo_state_->index_kick->notify();
  ASSERT_TRUE(sleeps_reach(IndexerDelay::Reconcile, 3));
  EXPECT_EQ(script_->mode_list().size(), 2u);
}

TEST_F(IndexerTask, AnEmptyBudgetStartsNoContentPasses) {
  repo_.write("a.txt", "alpha\n");
  repo_.write("b.txt", "beta\n");
  // With no budget no file can ever be indexed. If such files counted as work left over, content
  // passes would follow one another without end, so the task has to go to its ordinary poll wait.
  make_state([](Config& c) { c.index_budget_bytes = 0; });
  start();
  ASSERT_TRUE(sleeps_reach(IndexerDelay::PollWait, 1));
  ASSERT_EQ(indexed().size(), 1u);
  EXPECT_EQ(indexed()[0].files_indexed, 0);
  EXPECT_TRUE(script_->sleeps_of(IndexerDelay::ContentGap).empty());
  EXPECT_TRUE(stored_state().partial);
}

TEST_F(IndexerTask, DisabledIndexingSaysSoOnceAndEnds) {
  repo_.write("a.txt", "alpha\n");
  make_state([](Config& c) { c.index_enabled = false; });
  // The capture starts before the task does, since the message comes right at its beginning.
  testing::LogCapture log;
  start();
  // Nothing aborts the task here: it has to end by itself.
  ASSERT_TRUE(testing::eventually([&] { return task_.finished(); }));
  const std::string text = log.text();
  const auto first = text.find("indexing disabled");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("indexing disabled", first + 1), std::string::npos);
  EXPECT_TRUE(script_->mode_list().empty());
  auto conn = store::index_conn(state_->index_db);
  EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM repo_file"), 0);
  // Not even an empty state row is created for the repository.
  EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM repo_index_state"), 0);
}

}  // namespace
}  // namespace qm::index

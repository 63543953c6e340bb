/*
 * Drives a repository's index passes from one endless coroutine. run_indexer keeps the mode of the
 * next pass, has run_pass_job execute it on a blocking job, publishes the outcome and derives the
 * next mode from it. The order of the checks is the priority: failure, rebuilt database,
 * unfinished content, file events, then polling. Changed paths come in through PendingChanges,
 * while wake-ups only end a wait early; a full pass makes both superfluous, so they are drained
 * before one starts from a wait.
 */
#include "index/indexer_task.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "base/error_chain.h"
#include "events/events.h"
#include "fswatch/pending_changes.h"
#include "runtime/aborted.h"
#include "runtime/blocking.h"
#include "runtime/first_of.h"
#include "runtime/log.h"
#include "runtime/wake_up.h"

namespace qm::index {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kContentGap{50};
// Changes that arrive during this wait go into the same batch, because next_batch is called only
// after it.
constexpr milliseconds kSettle{250};

// The delay's name matters only to replaced sleeps. A cancelled wait ends by throwing
// operation_aborted, which lets a first-of drop the losing timer.
boost::asio::awaitable<void> sleep_for(IndexerDelay, milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

IndexPassMode mode_of(fswatch::IndexBatch batch) {
  if (auto* focused = std::get_if<fswatch::FocusedPass>(&batch)) return std::move(*focused);
  return fswatch::FullPass{};
}

// Storage raises the rebuild counter from whatever thread recreated the file;
// the task hears of it as a wake-up it can wait on beside the others.
class RebuildWatch {
 public:
  // The members are initialised in declaration order, and the subscription copies `wake_`, so
  // `wake_` must stay declared before `token_`. The callback holds its own share of the WakeUp
  // rather than a pointer to this object. A rebuild from before construction is already in
  // `seen_`; the first full pass covers it.
  explicit RebuildWatch(runtime::WatchedCounter& counter)
      : counter_(counter),
        wake_(std::make_shared<runtime::WakeUp>()),
        token_(counter.subscribe([wake = wake_](std::uint64_t) { wake->notify(); })),
        seen_(counter.value()) {}
  ~RebuildWatch() { counter_.unsubscribe(token_); }
  RebuildWatch(const RebuildWatch&) = delete;
  RebuildWatch& operator=(const RebuildWatch&) = delete;

  // True once when the counter moved past the version last taken.
  bool take_new() {
    // The counter decides, not the wake-up: several rebuilds since the last call count as one, and
    // a wake-up whose version was already taken yields false.
    const std::uint64_t now = counter_.value();
    if (now == seen_) return false;
    seen_ = now;
    wake_->try_take();
    return true;
  }
  runtime::WakeUp& wake() { return *wake_; }

 private:
  runtime::WatchedCounter& counter_;
  std::shared_ptr<runtime::WakeUp> wake_;
  std::uint64_t token_;
  std::uint64_t seen_;
};

// Clears index_live however the task ends (an abort destroys the frame).
struct LiveFlag {
  std::atomic<bool>& live;
  ~LiveFlag() { live.store(false); }
};

// Runs one pass and turns any exception except an abort into a failed outcome, so the loop has a
// single failure path. The reference parameters are fine only because the caller awaits this
// coroutine at once and keeps their targets in its own frame.
boost::asio::awaitable<IndexPassOutcome> run_pass_job(const state::AppState& state,
                                                      const state::RepoState& repo,
                                                      const PassSettings& settings,
                                                      const IndexPassMode& mode,
                                                      const IndexerSeams& seams) {
  // The job owns what it touches: an aborted task leaves it running.
  auto job = [index_db = state.index_db, permit = state.scan_lock,
              pass_repo = PassRepo{repo.id, repo.slug, repo.path}, settings, mode,
              hook = seams.before_pass]() -> IndexPassOutcome {
    // A hook that returns nothing lets the real pass run.
    if (hook) {
      if (std::optional<IndexPassOutcome> given = hook(mode)) return *given;
    }
    return run_index_pass(index_db, *permit, pass_repo, settings, mode);
  };
  const runtime::BlockingOptions options{.own_cancel_flag = false,
                                         .inflight = nullptr,
                                         .map_error = nullptr,
                                         .leave_when_cancelled = true};
  std::exception_ptr panic;
  try {
    IndexPassOutcome outcome = co_await runtime::run_blocking(std::move(job), options);
    co_return outcome;
  } catch (...) {
    panic = std::current_exception();
  }
  // An abort has to leave the task; turned into a failed outcome it would start a back-off instead
  // of ending the loop.
  if (runtime::is_operation_aborted(panic)) std::rethrow_exception(panic);
  logging::error(kIndexTarget, "indexer task panicked: " + base::describe_failure(panic),
                 {{"slug", repo.slug}});
  // A default outcome has `failed` set, so the caller backs off and walks everything again.
  co_return IndexPassOutcome{};
}

}  // namespace

std::chrono::milliseconds poll_wait(milliseconds elapsed, std::uint32_t factor,
                                    milliseconds min_wait, milliseconds max_wait) {
  using Rep = milliseconds::rep;
  // A negative duration counts as zero. The division tests for overflow before multiplying, and
  // factor 0 skips it and gives a wait of 0, which the clamp lifts to min_wait. With 2000 ms,
  // factor 10 and bounds of 5000 and 15000 ms, the product 20000 is cut to 15000.
  const Rep e = std::max<Rep>(elapsed.count(), 0);
  const Rep most = std::numeric_limits<Rep>::max();
  const Rep wait = factor != 0 && e > most / static_cast<Rep>(factor) ? most : e * factor;
  // std::clamp needs its lower bound not to exceed the upper one, so a max_wait below min_wait is
  // raised to min_wait.
  return milliseconds(std::clamp(wait, min_wait.count(), std::max(min_wait, max_wait).count()));
}

std::chrono::seconds failure_backoff(std::uint32_t failures) {
  // Capping the exponent keeps the shift in range however many failures pile up: 1 gives 2 s, 5
  // gives 32 s, and from 6 on 64 is cut to 60 s.
  return std::chrono::seconds(
      std::min<std::int64_t>(std::int64_t{1} << std::min(failures, 6u), 60));
}

IndexerSeams IndexerSeams::production() {
  IndexerSeams s;
  s.now = [] { return Clock::now(); };
  s.sleep = sleep_for;
  return s;
}

boost::asio::awaitable<void> indexer_task(std::shared_ptr<state::AppState> state,
                                          std::shared_ptr<state::RepoState> repo) {
  return run_indexer(std::move(state), std::move(repo), IndexerSeams::production());
}

boost::asio::awaitable<void> run_indexer(std::shared_ptr<state::AppState> state,
                                         std::shared_ptr<state::RepoState> repo, IndexerSeams seams) {
  const Config& config = *state->config;
  if (!config.index_enabled) {
    logging::info(kIndexTarget, "indexing disabled", {{"slug", repo->slug}});
    co_return;
  }
  const PassSettings settings = PassSettings::from(config);
  const milliseconds min_wait = config.index_min_interval;
  const milliseconds max_wait = config.index_max_interval;
  const std::uint32_t factor = config.index_backoff_factor;
  const milliseconds reconcile = config.index_reconcile_interval;

  fswatch::PendingChanges& pending = *repo->pending;
  runtime::WakeUp& kick = *repo->index_kick;
  // The first pass walks everything anyway, so what is pending, and the
  // wake-up that announced it, is dropped.
  (void)fswatch::take_pending(pending);
  (void)pending.index_wake.try_take();
  // Created before the first pass, so that a rebuild during that pass is noticed after it.
  RebuildWatch rebuilds(state->index_db.rebuilds());
  LiveFlag live{repo->index_live};

  // One first-of for every wait of the loop (the timer, the rebuild signal,
  // the pending changes' wake-up, the kick), so a wake-up taken by a losing
  // wait is kept for the next round instead of lost.
  runtime::FirstOf<std::monostate, bool, bool, bool> first;
  IndexPassMode mode = fswatch::FullPass{};
  std::uint32_t failures = 0;

  for (;;) {
    // Taken before the job is queued, so the measured time includes waiting for a thread and for
    // the index permit.
    const Clock::time_point launched = seams.now();
    const bool full = std::holds_alternative<fswatch::FullPass>(mode);
    const IndexPassOutcome outcome = co_await run_pass_job(*state, *repo, settings, mode, seams);

    // The generation is stored before the event goes out, so a receiver that reads RepoState does
    // not find an older one. Passes that only read contents are announced too, with `changed`
    // false.
    if (!outcome.failed && outcome.did_work) {
      repo->generation.store(
          static_cast<std::uint64_t>(std::max<std::int64_t>(outcome.generation, 0)));
      events::ChangeEvent::Indexed indexed{repo->slug, outcome.generation, outcome.files_total,
                                           outcome.files_indexed, outcome.changed};
      state->events.send(events::ChangeEvent{std::move(indexed)});
    }
    // Only a successful full pass decides this flag; after a failed, focused or content pass it
    // keeps its value.
    if (full && !outcome.failed) repo->index_live.store(!outcome.left_alone);
    const milliseconds elapsed =
        std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(seams.now() - launched));
    const bool truncated = !outcome.failed && outcome.truncated;

    if (outcome.failed) {
      ++failures;
      const std::chrono::seconds delay = failure_backoff(failures);
      logging::warn(kIndexTarget, "index pass failed; walking everything again shortly",
                    {{"slug", repo->slug}, {"delay", std::to_string(delay.count()) + "s"}});
      co_await seams.sleep(IndexerDelay::Backoff, delay);
      // The failed pass may have used up a batch already removed from `pending`; only a full walk
      // is sure to find those paths again.
      mode = fswatch::FullPass{};
      continue;
    }
    failures = 0;

    // Checked before any content or focused pass is chosen, since those rely on rows that a
    // rebuild has discarded.
    if (rebuilds.take_new()) {
      mode = fswatch::FullPass{};
      continue;
    }

    if (outcome.more_pending) {
      co_await seams.sleep(IndexerDelay::ContentGap, kContentGap);
      // File changes go ahead of remaining content. Nothing is starved by that, as a focused or
      // full pass runs the content phase as well.
      std::optional<fswatch::IndexBatch> batch = fswatch::next_batch(pending, truncated);
      if (batch) {
        mode = mode_of(std::move(*batch));
      } else {
        mode = ContentPass{truncated};
      }
      continue;
    }

    // Read again after each pass, so the task changes between event mode and polling when the
    // watcher's state does.
    if (pending.events_active.load()) {
      // Event mode: a batch settles, then a focused pass; a full one after a
      // quiet reconcile interval or a rebuilt database.
      for (;;) {
        // Changes that came in during the pass are served without waiting for another wake-up.
        if (!fswatch::has_pending(pending)) {
          // The winner's index follows the argument order: 0 reconcile timer, 1 rebuild, 2 pending
          // changes, 3 kick. Each wait starts a new timer, so the reconcile interval measures
          // quiet time and not time since the last full pass.
          auto won =
              co_await first.wait(seams.sleep(IndexerDelay::Reconcile, reconcile),
                                  rebuilds.wake().wait(), pending.index_wake.wait(), kick.wait());
          if (won.index() == 1 && !rebuilds.take_new()) continue;  // already handled
          if (won.index() <= 1) {
            (void)fswatch::take_pending(pending);
            mode = fswatch::FullPass{};
            break;
          }
        }
        co_await seams.sleep(IndexerDelay::Settle, kSettle);
        // An empty result, as after a wake-up with nothing behind it, sends the loop back to
        // waiting without a pass.
        std::optional<fswatch::IndexBatch> batch = fswatch::next_batch(pending, truncated);
        if (batch) {
          mode = mode_of(std::move(*batch));
          break;
        }
      }
      continue;
    }

    // Polling mode: every wake-up leads to a full pass.
    const milliseconds wait = poll_wait(elapsed, factor, min_wait, max_wait);
    auto won = co_await first.wait(seams.sleep(IndexerDelay::PollWait, wait),
                                   rebuilds.wake().wait(), pending.index_wake.wait(), kick.wait());
    // Signals that came meanwhile are served by the walk about to start.
    bool kicked = won.index() == 3;
    // try_take stands first so that it runs even when the kick won the wait; otherwise a second
    // kick would stay behind and cut the next wait short.
    kicked = kick.try_take() || kicked;
    if (kicked) logging::debug(kIndexTarget, "index kick", {{"slug", repo->slug}});
    (void)pending.index_wake.try_take();
    (void)rebuilds.take_new();
    (void)fswatch::take_pending(pending);
    mode = fswatch::FullPass{};
  }
}

}  // namespace qm::index

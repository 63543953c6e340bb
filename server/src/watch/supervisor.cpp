/*
 * Runs one endless cycle per repository: probe and open the checkout, publish the outcome, then
 * either pause and try again or stay in the ready state until a probe gives a reason. In the ready
 * state one loop waits for whichever comes first of a child task ending, a retry signal and the
 * recheck tick. Blocking work runs as background jobs that share one in-flight flag with the
 * supervisor, across openings and later probes alike. Leaving the ready state drops the children
 * first, then closes the file watcher, publishes the reason and pauses before the next opening.
 */
#include "watch/supervisor.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>
#include <variant>

#include "base/error_chain.h"
#include "base/utf8.h"
#include "events/events.h"
#include "fswatch/file_watcher.h"
#include "git/branches.h"
#include "git/refs.h"
#include "index/index_state.h"
#include "repos/checkout.h"
#include "runtime/aborted.h"
#include "runtime/first_of.h"
#include "runtime/log.h"
#include "runtime/task_set.h"
#include "store/index_db.h"
#include "store/index_reads.h"
#include "watch/background_job.h"
#include "watch/file_events.h"
#include "watch/registry.h"
#include "watch/watcher_slot.h"

namespace qm::watch {
namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;

constexpr std::string_view kTarget = "veld_mark::watch";

// The conversion is lossy so that a path that is not valid UTF-8 still gives text for logs and
// reasons.
std::string path_text(const std::filesystem::path& p) { return base::lossy_utf8(p.native()); }

// Publishes and, when that changed the value, tells the pages.
void publish(const state::AppState& state, state::RepoState& repo, state::RepoAvailability value) {
  if (repo.publish_status(std::move(value))) {
    state.events.send(events::ChangeEvent{events::ChangeEvent::ReposChanged{}});
  }
}

// What one opening came to: success, a reason, or a job that failed.
struct Opening {
  // Both fields empty means the repository is open. At most one is set: a probe's reason ends the
  // attempt early, and the job afterwards either returns or throws.
  std::optional<std::string> reason;
  std::optional<std::string> failure;  // the job's own description
};

awaitable<Opening> open_once(std::shared_ptr<state::AppState> state,
                             std::shared_ptr<state::RepoState> repo,
                             std::shared_ptr<std::atomic<bool>> probe_in_flight,
                             std::shared_ptr<const SupervisorSeams> seams) {
  Opening out;
  out.reason = co_await probe_repo(*state, *repo, probe_in_flight, *seams);
  if (out.reason) co_return out;
  auto job = [open = seams->open_job, state, repo] { return open(state, repo); };
  std::exception_ptr failure;
  try {
    out.reason = co_await run_background(std::move(job));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // An abort has to leave the coroutine. Kept as a failure, it would be logged and published as
    // a failed opening, and the supervisor would go on to its pause.
    if (runtime::is_operation_aborted(failure)) std::rethrow_exception(failure);
    out.failure = base::describe_failure(failure);
  }
  co_return out;
}

using Joined = std::optional<runtime::JoinedTask<SupervisedTask>>;

// The ready state: runs the poller and the indexer and probes until a probe
// gives a reason, which it returns. Returning drops the task set, which aborts
// both tasks.
awaitable<std::string> run_ready(std::shared_ptr<state::AppState> state,
                                 std::shared_ptr<state::RepoState> repo,
                                 std::shared_ptr<std::atomic<bool>> probe_in_flight,
                                 std::shared_ptr<const SupervisorSeams> seams) {
  runtime::TaskSet<SupervisedTask> tasks;
  spawn_task(tasks, state, repo, BackgroundTaskKind::Poller, 0, seams);
  spawn_task(tasks, state, repo, BackgroundTaskKind::Indexer, 0, seams);
  boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
  // The deadline is set outside the loop and moved only when the tick itself wins, so task ends
  // and retry signals cannot put the regular probe off. With a period of 30 s, a retry at 10 s
  // probes at once and the tick still fires at 30 s.
  tick.expires_after(seams->recheck_period);
  runtime::FirstOf<Joined, bool, std::monostate> first;
  for (;;) {
    // Tasks that end normally are not started again, so the set can run empty. A wait that never
    // ends then stands in for the join, and the loop rests on the retry signal and the tick alone.
    auto next_end = tasks.empty() ? runtime::never<Joined>() : tasks.join_next();
    auto won = co_await first.wait(std::move(next_end), repo->retry.wait(),
                                   tick.async_wait(use_awaitable));
    if (won.index() == 0) {
      Joined& joined = std::get<0>(won);
      if (!joined) continue;
      const std::string task(task_kind_name(joined->tag.kind));
      switch (joined->end) {
        case runtime::TaskEnd::Panicked:
          logging::error(kTarget, "background task panicked; restarting it",
                         {{"slug", repo->slug}, {"task", task}});
          record_task_failure(*repo, "the " + task + " stopped unexpectedly and was restarted");
          // The attempt grows by one with each panic: 0 fails and restarts as 1, then as 2. It
          // starts over at 0 only when the ready state is entered again. The restart delay is
          // waited inside the new task, so this loop keeps probing meanwhile.
          spawn_task(tasks, state, repo, joined->tag.kind, joined->tag.attempt + 1, seams);
          break;
        case runtime::TaskEnd::Normal:
          logging::debug(kTarget, "background task finished",
                         {{"slug", repo->slug}, {"task", task}});
          break;
        // Nothing is logged or restarted for a task that ended without a result.
        case runtime::TaskEnd::NoResult:
          break;
      }
      continue;
    }
    if (won.index() == 2) tick.expires_after(seams->recheck_period);
    auto reason = co_await probe_repo(*state, *repo, probe_in_flight, *seams);
    if (!reason) continue;
    // A retry signal that tied with the winning wait is kept in `first`, which
    // goes now: hand it back to the wake-up so the next pause ends at once.
    while (first.holds_kept()) {
      // All three waits handed in here never end, so only a result already kept can win, and the
      // loop stops once none is left.
      auto kept = co_await first.wait(runtime::never<Joined>(), runtime::never<bool>(),
                                      runtime::never<std::monostate>());
      // Index 1 is the retry position in the wait above. A kept task end or tick is dropped,
      // because the task set and the timer end with this function.
      if (kept.index() == 1) repo->retry.notify();
    }
    co_return std::move(*reason);
  }
}

}  // namespace

std::string no_git_repository_reason(const std::filesystem::path& path) {
  return "no git repository at " + path_text(path) +
         " — moved, deleted, or on a drive that is not connected";
}

std::string not_responding_reason(const std::filesystem::path& path) {
  return path_text(path) + " is not responding";
}

awaitable<void> supervise_repo(std::shared_ptr<state::AppState> state,
                               std::shared_ptr<state::RepoState> repo) {
  const auto seams = supervisor_seams();
  // Shared ownership, because a probe job can outlive this coroutine. One flag serves every
  // opening and every ready state, so a job stuck since an earlier probe also holds back the next
  // opening's probe.
  auto probe_in_flight = std::make_shared<std::atomic<bool>>(false);
  for (;;) {
    const Opening opening = co_await open_once(state, repo, probe_in_flight, seams);
    if (opening.failure) {
      // The reason sends people to the log, so the log has the failure.
      logging::error(kTarget, "opening the repository failed",
                     {{"slug", repo->slug}, {"error", *opening.failure}});
      // Recorded before publishing, so the error text is already in place when pages hear of the
      // change.
      record_task_failure(*repo, "opening the repository failed: " + *opening.failure);
      publish(*state, *repo, state::RepoAvailability::unavailable(std::string(kOpeningFailedReason)));
      co_await wait_retry(*repo, seams->recheck_period);
      continue;
    }
    if (opening.reason) {
      publish(*state, *repo, state::RepoAvailability::unavailable(*opening.reason));
      co_await wait_retry(*repo, seams->recheck_period);
      continue;
    }
    publish(*state, *repo, state::RepoAvailability::ready());
    logging::info(kTarget, "watching", {{"slug", repo->slug}, {"path", path_text(repo->path)}});
    std::string reason = co_await run_ready(state, repo, probe_in_flight, seams);
    // The poller and indexer are already gone here, dropped when run_ready returned. The next
    // successful opening makes a new watcher if file events are on.
    close_file_watcher(*repo);
    logging::warn(kTarget, "repository became unavailable",
                  {{"slug", repo->slug}, {"reason", reason}});
    publish(*state, *repo, state::RepoAvailability::unavailable(std::move(reason)));
    co_await wait_retry(*repo, seams->recheck_period);
  }
}

std::optional<std::string> open_repo_job(const std::shared_ptr<state::AppState>& state,
                                         const std::shared_ptr<state::RepoState>& repo) {
  // 1. The one failure of an opening.
  if (!repos::has_git_dir(repo->path)) return no_git_repository_reason(repo->path);

  // 2. The default branch, unless the user chose one.
  const auto override_branch = repo->default_branch_override();
  // An empty override counts as no override.
  if (!override_branch || override_branch->empty()) {
    repo->set_default_branch(git::default_branch_guess(repo->path));
  }

  // 3. The poller compares its first sample against this one.
  try {
    repo->set_refs(std::make_shared<const git::RefsSnapshot>(
        git::read_refs(git::RepoLocation{repo->path, std::nullopt})));
  } catch (const std::exception&) {
    // The poller's first sample fills it instead.
  }

  // 4. The index state row, and the generation caches compare against.
  try {
    const auto stored = store::read_index(state->index_db, [&](sqlite::Connection& conn) {
      try {
        // IGNORE leaves an existing row alone, so a generation stored earlier survives and is what
        // the read below returns.
        conn.execute("INSERT OR IGNORE INTO repo_index_state (repo_id) VALUES (?1)", repo->id);
      } catch (const std::exception& e) {
        // The first index pass makes the row; damage goes on to be repaired.
        if (sqlite::is_corruption(e)) throw;
      }
      return index::read_index_state(conn, repo->id);
    });
    repo->generation.store(static_cast<std::uint64_t>(stored.generation));
  } catch (const std::exception&) {
    // Without the index database (or while it is rebuilt) the generation stays as it was.
  }

  // 5. File events: a watcher that could not be made has logged why, and the
  //    poller and the indexer poll instead.
  if (state->config->fs_events) {
    if (auto watcher = open_file_watcher(*repo)) {
      // Marked before the next line moves the pointer into the repository state.
      watcher->mark_active();
      // The swap hands back a watcher that was still installed; closing it here keeps two from
      // running for one repository.
      if (auto earlier = repo->set_fs_watcher(std::move(watcher))) earlier->close();
    }
  }
  return std::nullopt;
}

awaitable<std::optional<std::string>> probe_repo(
    const state::AppState& state, const state::RepoState& repo,
    const std::shared_ptr<std::atomic<bool>>& in_flight, const SupervisorSeams& seams) {
  // The exchange tests and claims the flag in one step, so two callers cannot both start a job.
  // The early return leaves it set, because it belongs to the job still running. After a timeout
  // it likewise stays set until that job ends: probes until then answer at once, and the first one
  // after it starts a new job.
  if (in_flight->exchange(true)) co_return not_responding_reason(repo.path);
  auto contained = [config = state.config, source_id = repo.source_id, rel_path = repo.rel_path] {
    return repos::checkout_outside_source(*config, source_id, rel_path);
  };
  // Captured by value, since the job may go on after the time limit, when the references passed to
  // this coroutine may be gone.
  auto job = [path = repo.path, in_flight, check = seams.probe_check, contained] {
    return probe_repo_job(path, *in_flight, check, contained);
  };
  auto limit = seams.probe_timeout(seams.probe_limit);
  runtime::FirstOf<ProbeFinding, std::monostate> first;
  std::optional<ProbeFinding> found;
  try {
    auto won = co_await first.wait(run_background(std::move(job)), std::move(limit));
    if (won.index() == 0) found = std::move(std::get<0>(won));
  } catch (...) {
    if (runtime::is_operation_aborted(std::current_exception())) throw;
    found = ProbeFinding{};  // the job failed: nothing says the checkout is gone
  }
  // Still empty only when the time limit won, as a finished job and a failed one both fill it.
  if (!found) co_return not_responding_reason(repo.path);
  if (!found->present) co_return no_git_repository_reason(repo.path);
  // Empty means reachable. A failed job ends here too: its default finding has present set to true
  // and no outside reason.
  co_return std::move(found->outside_source);
}

ProbeFinding probe_repo_job(const std::filesystem::path& path, std::atomic<bool>& in_flight,
                            const std::function<bool(const std::filesystem::path&)>& check,
                            const std::function<std::optional<std::string>()>& outside_source) {
  // The flag reference stays valid throughout, because the lambda that probe_repo hands to the
  // pool holds the shared pointer during the call.
  struct ClearAtEnd {
    std::atomic<bool>& flag;
    ~ClearAtEnd() { flag.store(false); }
  } clear{in_flight};
  ProbeFinding found;
  found.present = check(path);
  // Asked only of a checkout that is there, so a missing one is reported as missing rather than as
  // outside its source.
  if (found.present) found.outside_source = outside_source();
  return found;
}

awaitable<void> task_future(std::shared_ptr<state::AppState> state,
                            std::shared_ptr<state::RepoState> repo, BackgroundTaskKind kind,
                            std::uint32_t attempt, std::shared_ptr<const SupervisorSeams> seams) {
  if (attempt > 0) {
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    pause.expires_after(seams->restart_delay(attempt));
    co_await pause.async_wait(use_awaitable);
  }
  // A reference is enough: the seams parameter is held by this coroutine's frame, so the function
  // object outlives the body it started.
  const RepoTaskBody& body = kind == BackgroundTaskKind::Poller ? seams->poller : seams->indexer;
  co_await body(std::move(state), std::move(repo));
}

awaitable<void> wait_retry(state::RepoState& repo, std::chrono::steady_clock::duration period) {
  // The plain reference holds across the wait because supervise_repo keeps its own shared pointer
  // to the state.
  co_await repo.retry.wait(period);
}

}  // namespace qm::watch

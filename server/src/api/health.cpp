/*
 * Answers the health route: it tests the main database with a tiny query under a time limit and
 * reports the outcome with repository states, running git commands and full disks. Requests that
 * arrive together share one probe: probe_ready joins or starts a flight, and outcome() suspends
 * each request until the probe's end or the deadline settles it. A recent success can stand in for
 * a new probe. Two mutexes are involved, and where both are held g_flight_mu is taken before the
 * flight's own.
 */
#include "api/health.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <mutex>

#include "api/blocking.h"
#include "base/version.h"
#include "http/json_fields.h"
#include "http/responses.h"
#include "repos/paths.h"
#include "runtime/disk_full.h"
#include "store/index_reads.h"
#include "store/schema.h"

namespace qm::api {

namespace {

namespace asio = boost::asio;

// Declared ahead because the flight calls it, while the globals it writes come after the class. It
// locks g_flight_mu, so it must not be called with that mutex held.
void note_success(const store::MainDb& db);

// Takes `db` by value: the handle then moves into the job, which may still be running after the
// deadline has answered the waiters. An ApiError counts as a failed probe.
boost::asio::awaitable<bool> probe_succeeded(store::MainDb db) {
  try {
    auto probe = [db = std::move(db)] { db_probe(db); };
    co_await run_blocking(std::move(probe));
    co_return true;
  } catch (const ApiError&) {
    co_return false;
  }
}

// One probe and the requests waiting for its outcome. The outcome is set once:
// by the probe's end or by its deadline, whichever comes first.
class ProbeFlight : public std::enable_shared_from_this<ProbeFlight> {
 public:
  ProbeFlight(store::MainDb db, asio::any_io_executor executor)
      : db_(std::move(db)), strand_(asio::make_strand(executor)), deadline_(strand_) {}

  const store::MainDb& db() const { return db_; }

  // Called by probe_ready with g_flight_mu held, so nothing under mu_ may take that mutex.
  bool finished() {
    std::lock_guard lock(mu_);
    return outcome_.has_value();
  }

  // Starts the probe and its deadline, on the flight's strand.
  void start(std::chrono::steady_clock::duration limit) {
    // Both the coroutine and the timer's handler hold `self`; g_flight is only a weak pointer and
    // would not keep the flight alive. The flight must already be owned by a shared_ptr.
    auto self = shared_from_this();
    asio::co_spawn(
        strand_,
        [self, limit]() -> asio::awaitable<void> {
          // Armed before the probe begins, so that the limit covers all of the probe's time.
          self->deadline_.expires_after(limit);
          self->deadline_.async_wait([self](boost::system::error_code ec) {
            // A cancelled wait arrives with an error and is ignored. An expiry already queued when
            // cancel() is called still gets through, but finish() then finds the outcome set and
            // does nothing.
            if (!ec) self->finish(false);
          });
          // The deadline does not interrupt the probe. With a limit of 1 s and a probe of 3 s the
          // waiters get false after 1 s, and the late true is dropped without being noted as a
          // success.
          const bool ok = co_await probe_succeeded(self->db_);
          self->finish(ok);
          // Ends the wait early, so the timer's handler does not hold the flight until the limit
          // has passed.
          self->deadline_.cancel();
        },
        asio::detached);
  }

  // Completes with the outcome, on the awaiting coroutine's executor.
  asio::awaitable<bool> outcome() {
    auto self = shared_from_this();
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
        [self](auto handler) {
          asio::any_io_executor executor =
              asio::get_associated_executor(handler, asio::system_executor());
          std::unique_lock lock(self->mu_);
          // The test and the push happen under one lock. Otherwise finish() could empty the list
          // in between, and this waiter would never be resumed.
          if (!self->outcome_) {
            self->waiters_.push_back(Waiter{std::move(executor), std::move(handler)});
            return;
          }
          const bool ok = *self->outcome_;
          lock.unlock();
          complete(Waiter{std::move(executor), std::move(handler)}, ok);
        },
        asio::use_awaitable);
  }

 private:
  struct Waiter {
    asio::any_io_executor executor;
    asio::any_completion_handler<void(bool)> handler;
  };

  // Resumes a waiter on its own executor, never inside finish(): run there at
  // once, the waiters of a flight would all run one after the other on the
  // thread that finished it.
  static void complete(Waiter w, bool ok) {
    asio::post(w.executor,
               [handler = std::move(w.handler), ok]() mutable { std::move(handler)(ok); });
  }

  // The first call wins: it sets the outcome and takes over the waiters, and a later call returns
  // without effect.
  void finish(bool ok) {
    std::vector<Waiter> waiters;
    {
      std::lock_guard lock(mu_);
      if (outcome_) return;
      outcome_ = ok;
      waiters.swap(waiters_);
    }
    // Runs after mu_ is released. note_success takes g_flight_mu, and probe_ready takes mu_ while
    // holding that one, so holding both here in the opposite order could deadlock.
    if (ok) note_success(db_);
    for (auto& w : waiters) complete(std::move(w), ok);
  }

  // Const, so db() can be read without the lock.
  const store::MainDb db_;
  asio::strand<asio::any_io_executor> strand_;
  // Must stay declared after strand_: members are initialised in order of declaration, and the
  // timer is built from the strand.
  asio::steady_timer deadline_;
  std::mutex mu_;
  std::optional<bool> outcome_;
  std::vector<Waiter> waiters_;
};

// What requests share, under g_flight_mu: the flight to join while it runs
// and the last success. A flight belongs to the event loop it runs on (its
// strand, its timer, its waiters); only they own it, so it never outlives
// that loop. One database is served at a time (a process has one; tests make
// one after another).
std::mutex g_flight_mu;
std::weak_ptr<ProbeFlight> g_flight;
// Weak, so remembering a success does not keep the pool open. g_success_at means something only
// for the pool named here.
std::weak_ptr<sqlite::Pool> g_success_pool;
std::chrono::steady_clock::time_point g_success_at;
ProbeCounts g_counts;

// Compares ownership instead of addresses: two pointers are the same when neither orders before
// the other. A weak pointer keeps its control block, so a new pool at an old pool's address is
// still told apart.
bool same_pool(const std::weak_ptr<sqlite::Pool>& a, const std::shared_ptr<sqlite::Pool>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

void note_success(const store::MainDb& db) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(g_flight_mu);
  g_success_pool = db.pool;
  g_success_at = now;
}

std::uint64_t process_id() {
  static const std::uint64_t pid = static_cast<std::uint64_t>(::getpid());
  return pid;
}

}  // namespace

void db_probe(const store::MainDb& db) {
  // Obtaining the connection is part of the test, so time spent on that counts towards the limit
  // too.
  auto conn = db.conn();
  auto st = conn->prepare("SELECT 1");
  if (!st.step()) throw std::runtime_error("the probe query gave no row");
  (void)st.int64(0);
}

std::optional<std::chrono::steady_clock::duration> oldest_command_age(
    const std::vector<os::RunningCommand>& commands, std::chrono::steady_clock::time_point now) {
  std::optional<std::chrono::steady_clock::duration> oldest;
  for (const auto& c : commands) {
    // A command may have started after `now` was read; its age is then zero instead of negative.
    // An empty list gives no age at all.
    auto age = now > c.started ? now - c.started : std::chrono::steady_clock::duration::zero();
    if (!oldest || age > *oldest) oldest = age;
  }
  return oldest;
}

std::vector<std::string> degraded_reasons(
    bool ready, std::optional<std::chrono::steady_clock::duration> oldest) {
  std::vector<std::string> reasons;
  if (!ready) {
    // The limit with exactly one decimal: "1.5s".
    const auto tenths =
        std::chrono::duration_cast<std::chrono::milliseconds>(kProbeLimit).count() / 100;
    // 1500 ms is 15 tenths, so 15 / 10 and 15 % 10 give "1.5s". Anything below a tenth is cut off.
    reasons.push_back("not answering requests within " + std::to_string(tenths / 10) + "." +
                      std::to_string(tenths % 10) + "s");
  }
  // Strictly longer: a command of exactly kLongCommand is not reported. The text shows whole
  // seconds, so 90.9 s reads "90s".
  if (oldest && *oldest > kLongCommand) {
    reasons.push_back(
        "a git command has been running for " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*oldest).count()) + "s");
  }
  return reasons;
}

std::string disk_full_reason(const std::string& place) {
  return "no space left on the disk: writes to " + place + " fail";
}

// Uses only what it is given and the current state, and runs no probe itself. Keys are written in
// alphabetical order, in the repository entries as well.
std::string health_body(const state::AppState& state, const HealthFacts& facts) {
  struct RepoEntry {
    std::string slug;
    // Only borrows its text, so state_text() has to return text that outlives the local
    // `availability`.
    std::string_view state;
    std::optional<std::string> reason;
    std::optional<std::string> last_error;
  };
  std::vector<RepoEntry> entries;
  std::uint64_t unavailable = 0;
  state.repos.for_each([&](const std::string& slug, const std::shared_ptr<state::RepoState>& r) {
    auto availability = r->availability.get();
    RepoEntry e{slug, availability.state_text(), std::nullopt, r->last_error()};
    if (availability.state == state::RepoAvailability::State::Unavailable) {
      e.reason = availability.reason;
      ++unavailable;
    }
    entries.push_back(std::move(e));
  });
  // Sorted by slug, so the output does not depend on the order in which the repositories are
  // visited.
  std::sort(entries.begin(), entries.end(),
            [](const RepoEntry& a, const RepoEntry& b) { return a.slug < b.slug; });
  const std::uint64_t repos = state.repos.size();

  using namespace json_fields;
  std::string out;
  out.reserve(512 + 96 * entries.size());
  JsonObject body = begin_object(out);
  write_u64_field(body, "blocking_inflight", facts.blocking_inflight);
  write_str_field(body, "code_root", repos::display_code_root(*state.config));
  std::vector<std::string> degraded = degraded_reasons(facts.ready, facts.oldest_command);
  if (store::index_damaged(state.index_db)) degraded.emplace_back(kIndexDamagedReason);
  for (const auto& place : facts.disk_full) degraded.push_back(disk_full_reason(place));
  write_str_list_field(body, "degraded", degraded);
  // Constant: it says only that the server answered. Trouble shows in "ready" and "degraded".
  write_bool_field(body, "ok", true);
  // 0 stands for no running command, but also for one younger than a second.
  write_u64_field(
      body, "oldest_command_secs",
      static_cast<std::uint64_t>(
          facts.oldest_command
              ? std::chrono::duration_cast<std::chrono::seconds>(*facts.oldest_command).count()
              : 0));
  write_u64_field(body, "pid", facts.pid);
  write_bool_field(body, "ready", facts.ready);
  write_array_field(body, "repo_states", entries, [](std::string& text, const RepoEntry& e) {
    JsonObject o = begin_object(text);
    if (e.last_error) write_str_field(o, "last_error", *e.last_error);
    if (e.reason) write_str_field(o, "reason", *e.reason);
    write_str_field(o, "slug", e.slug);
    write_str_field(o, "state", e.state);
    end_object(o);
  });
  write_u64_field(body, "repos", repos);
  write_u64_field(body, "repos_unavailable", unavailable);
  write_str_field(body, "runtime", state.config->native ? "native" : "container");
  write_u64_field(body, "schema", static_cast<std::uint64_t>(store::schema::CURRENT_VERSION));
  write_str_field(body, "started_at", state.started_at);
  write_str_field(body, "version", base::kVersion);
  end_object(body);
  return out;
}

boost::asio::awaitable<bool> probe_ready(store::MainDb db, std::chrono::steady_clock::duration limit,
                                         std::chrono::steady_clock::duration reuse) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const auto now = std::chrono::steady_clock::now();
  std::shared_ptr<ProbeFlight> flight;
  bool fresh = false;
  {
    std::lock_guard lock(g_flight_mu);
    ++g_counts.calls;
    // A reuse of zero turns this shortcut off. With a reuse of 5 s and now at 100 s, a success at
    // 96 s is accepted and one at 94 s is not.
    if (reuse.count() > 0 && same_pool(g_success_pool, db.pool) && g_success_at >= now - reuse) {
      co_return true;
    }
    flight = g_flight.lock();
    // A finished flight can still be reachable while its last owners let go, so it is replaced,
    // not joined. A request that joins a running flight gets that flight's deadline; its own
    // `limit` is not used.
    if (!flight || flight->finished() || flight->db().pool != db.pool) {
      flight = std::make_shared<ProbeFlight>(std::move(db), executor);
      g_flight = flight;
      ++g_counts.started;
      fresh = true;
    }
  }
  // Started after the lock is released, since finishing a flight takes g_flight_mu. Another
  // request may join before this line; it simply waits in the list.
  if (fresh) flight->start(limit);
  co_return co_await flight->outcome();
}

ProbeCounts probe_counts() {
  std::lock_guard lock(g_flight_mu);
  return g_counts;
}

boost::asio::awaitable<http::HttpResponse> health(std::shared_ptr<state::AppState> state) {
  HealthFacts facts;
  facts.ready = co_await probe_ready(state->db, kProbeLimit);
  // The two arguments may be evaluated in either order, which is why an age is never allowed below
  // zero. These facts are gathered after the probe, so they are not older than its wait.
  facts.oldest_command =
      oldest_command_age(os::running_commands(), std::chrono::steady_clock::now());
  facts.blocking_inflight = BLOCKING_INFLIGHT.load();
  facts.pid = process_id();
  facts.disk_full = runtime::disk_full_places();
  co_return http::json_body_response(health_body(*state, facts));
}

void health_routes(http::Router& router, std::shared_ptr<state::AppState> state) {
  router.api(boost::beast::http::verb::get, "/health",
             [state](http::RequestContext&) { return health(state); });
}

}  // namespace qm::api

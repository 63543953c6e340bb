/*
 * Builds the production table of supervisor hooks and holds the process-wide current one, created
 * on first use. The getter and setter pass shared pointers to const tables under one mutex, so a
 * replaced table lives on while a caller still holds it.
 */
#include "watch/supervisor_seams.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "index/indexer_task.h"
#include "repos/checkout.h"
#include "watch/poller.h"
#include "watch/supervisor.h"

namespace qm::watch {
namespace {

// Both callers of current() hold this, as it returns a reference to the shared slot itself.
std::mutex g_mu;
std::shared_ptr<const SupervisorSeams>& current() {
  static std::shared_ptr<const SupervisorSeams> seams =
      std::make_shared<const SupervisorSeams>(production_seams());
  return seams;
}

}  // namespace

std::chrono::seconds restart_delay(std::uint32_t attempt) {
  if (attempt == 0) return std::chrono::seconds(0);
  // Capping the exponent keeps the shift in range: attempt 1 gives 2 s, 5 gives 32 s, and 6 or
  // more gives 64, cut to 60 s.
  return std::chrono::seconds(std::min<std::int64_t>(std::int64_t{1} << std::min(attempt, 6u), 60));
}

SupervisorSeams production_seams() {
  SupervisorSeams s;
  s.poller = [](std::shared_ptr<state::AppState> state, std::shared_ptr<state::RepoState> repo) {
    return poller::poll_repo(std::move(state), std::move(repo));
  };
  s.indexer = index::indexer_task;
  s.open_job = open_repo_job;
  s.probe_check = [](const std::filesystem::path& path) { return repos::has_git_dir(path); };
  s.probe_timeout = [](std::chrono::steady_clock::duration limit) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(limit);
    co_await timer.async_wait(boost::asio::use_awaitable);
  };
  s.restart_delay = [](std::uint32_t attempt) -> std::chrono::steady_clock::duration {
    return restart_delay(attempt);
  };
  return s;
}

std::shared_ptr<const SupervisorSeams> supervisor_seams() {
  std::lock_guard lock(g_mu);
  return current();
}

std::shared_ptr<const SupervisorSeams> set_supervisor_seams(
    std::shared_ptr<const SupervisorSeams> seams) {
  std::lock_guard lock(g_mu);
  // After the swap the parameter holds the former table, which goes back to the caller.
  std::swap(current(), seams);
  return seams;
}

}  // namespace qm::watch

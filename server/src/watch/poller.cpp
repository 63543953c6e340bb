#include "watch/poller.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "fswatch/pending_changes.h"
#include "git/branches.h"
#include "git/refs_cache.h"
#include "repos/paths.h"
#include "runtime/aborted.h"
#include "runtime/job_flags.h"
#include "runtime/log.h"
#include "watch/background_job.h"

namespace qm::watch::poller {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "veld_mark::poller";

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point t) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, t);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Every poller of the process counts its waits from this one instant.
std::chrono::steady_clock::time_point tick_anchor() {
  static const std::chrono::steady_clock::time_point anchor = std::chrono::steady_clock::now();
  return anchor;
}

std::chrono::steady_clock::time_point next_shared_tick(std::chrono::milliseconds period) {
  return next_tick(tick_anchor(), std::chrono::steady_clock::now(), period);
}

bool has_git_entry(const fs::path& checkout) {
  struct stat st;
  if (::stat((checkout / ".git").c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) || S_ISREG(st.st_mode);
}

}  // namespace

Sample sample_refs_job(const state::RepoState& repo, const Config& config, git::RefsCache& cache) {
  return runtime::with_bulk_flag([&] {
    Sample sample;
    auto to_local = [&config](const fs::path& p) { return repos::to_local_path(config, p); };
    git::RepoLocation location =
        git::location_for_checkout(to_local, repo.path, config.remote_cache_root);
    sample.operation = git::in_progress_operation(location);
    if (sample.operation) return sample;
    // Without a ".git" entry git would look further up and might find an
    // enclosing repository (a home folder kept in git), whose refs are not ours.
    if (!has_git_entry(repo.path)) return sample;
    const bool force_full = repo.pending->refs_touched.exchange(false);
    try {
      if (std::optional<git::GitDirs> dirs = git::find_git_dir(repo.path)) {
        git::RefsCache::Result read = cache.read(*dirs, force_full);
        if (read.snapshot) {
          sample.refs = std::move(read.snapshot);
          sample.refs_unchanged = read.unchanged;
          sample.stamps_suffice = !location.git_dir && dirs->git_dir == dirs->common_dir;
          if (!read.unchanged && !repo.default_branch_override()) {
            sample.default_guess = git::default_branch_from_refs(*sample.refs, dirs->common_dir);
          }
          return sample;
        }
      }
      sample.refs = std::make_shared<const git::RefsSnapshot>(
          git::read_refs(git::RepoLocation{repo.path, std::nullopt}));
    } catch (const std::exception&) {
      // Unreadable refs: this pass compares nothing.
    }
    return sample;
  });
}

namespace {

std::vector<std::string> moved_refs(const git::RefsSnapshot& before, const git::RefsSnapshot& now) {
  std::vector<std::string> moved;
  for (const auto& [name, id] : now.refs) {
    auto old = before.refs.find(name);
    if (old == before.refs.end() || old->second != id) moved.push_back(name);
  }
  for (const auto& [name, id] : before.refs) {
    if (!now.refs.contains(name)) moved.push_back(name);
  }
  if (before.head != now.head || before.head_ref != now.head_ref) moved.push_back("HEAD");
  if (moved.size() >= 2) {
    std::sort(moved.begin(), moved.end());
    moved.erase(std::unique(moved.begin(), moved.end()), moved.end());
  }
  return moved;
}

}  // namespace

std::chrono::steady_clock::time_point next_tick(std::chrono::steady_clock::time_point anchor,
                                                std::chrono::steady_clock::time_point now,
                                                std::chrono::milliseconds period) {
  const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::max(period, std::chrono::milliseconds(1)));
  const auto since = now - anchor;
  // Floor division, so an instant before the anchor lands on the grid too.
  auto ticks = since / step;
  if (since < since.zero() && since % step != since.zero()) --ticks;
  return anchor + (ticks + 1) * step;
}

std::chrono::milliseconds fixed_period(std::chrono::milliseconds configured) {
  return std::max(configured, kMinPollPeriod);
}

boost::asio::awaitable<void> poll_repo(std::shared_ptr<state::AppState> state,
                                       std::shared_ptr<state::RepoState> repo) {
  return poll_repo(std::move(state), std::move(repo), PollTimings{});
}

boost::asio::awaitable<void> poll_repo(std::shared_ptr<state::AppState> state,
                                       std::shared_ptr<state::RepoState> repo, PollTimings timings) {
  const std::chrono::milliseconds floored = fixed_period(state->config->poll_interval);
  // Shared with the sampling jobs: an aborted poller's last job may still run.
  auto cache = std::make_shared<git::RefsCache>();
  std::optional<git::GitOperation> previous;
  // The last operation that was not an index lock: merge, lock, none ends the
  // merge although the sample before the end saw only the lock.
  std::optional<git::GitOperation> last_real;

  // Whether the last sample allows the stamp check, and whether a wake-up
  // ended the last wait (then something may have moved that stamps miss).
  bool stamps_suffice = false;
  bool woken = false;

  for (;;) {
    if (timings.counts) ++timings.counts->passes;
    Sample sample;
    std::optional<std::string> failure;
    if (stamps_suffice && !woken && !repo->pending->refs_touched.load() && cache->still_current()) {
      // Nothing the last sample read has changed, and no entry of the git
      // directory (an operation's state file, an index lock) came or went.
      sample.refs = cache->last();
      sample.refs_unchanged = true;
      sample.stamps_suffice = true;
    } else {
      auto job = [repo, config = state->config, cache] {
        return sample_refs_job(*repo, *config, *cache);
      };
      if (timings.counts) ++timings.counts->sample_jobs;
      try {
        sample = co_await run_background(std::move(job));
      } catch (const std::exception& e) {
        if (runtime::is_operation_aborted(std::current_exception())) throw;
        failure = e.what();
      }
    }
    stamps_suffice = !failure && sample.stamps_suffice;
    woken = false;
    if (failure) {
      logging::write(logging::Level::Warn, kTarget, "could not sample Git operation",
                     {{"slug", repo->slug}, {"error", *failure}});
      // Not the period as configured: with 0 that would spin a core.
      co_await sleep_for(floored);
      continue;
    }

    bool ended = false;
    if (sample.operation != previous) {
      if (!sample.operation && last_real) ended = true;
      previous = sample.operation;
      events::ChangeEvent::GitOperation event{repo->slug, sample.operation};
      state->events.send(std::move(event));
    }
    if (sample.operation) {
      if (sample.operation->kind != "lock") last_real = sample.operation;
    } else {
      last_real.reset();
    }

    if (sample.refs && !(sample.refs_unchanged && !ended)) {
      // Compared and stored as the shared snapshot it is, never copied.
      std::vector<std::string> moved = moved_refs(*repo->refs_snapshot(), *sample.refs);
      if (ended && std::find(moved.begin(), moved.end(), "HEAD") == moved.end()) {
        moved.push_back("HEAD");
      }
      repo->set_refs(sample.refs);
      if (!moved.empty()) {
        if (logging::enabled(logging::Level::Debug, kTarget)) {
          std::string list;
          for (const std::string& r : moved) list += (list.empty() ? "" : ",") + r;
          logging::write(logging::Level::Debug, kTarget, "refs moved",
                         {{"slug", repo->slug}, {"refs", list}});
        }
        repo->index_kick->notify();
        if (sample.default_guess && !repo->default_branch_override()) {
          repo->set_default_branch(std::move(*sample.default_guess));
        } else if (!repo->default_branch_override()) {
          auto guess = [path = repo->path] {
            return runtime::with_bulk_flag([&] { return git::default_branch_guess(path); });
          };
          try {
            std::string branch = co_await run_background(std::move(guess));
            repo->set_default_branch(std::move(branch));
          } catch (const std::exception&) {
            if (runtime::is_operation_aborted(std::current_exception())) throw;
          }
        }
        events::ChangeEvent::Changed event{repo->slug, std::move(moved)};
        state->events.send(std::move(event));
      }
    }

    // The waits end on a grid shared by every poller of that period, so the
    // repositories at rest wake together: one timer expiry per period for all.
    if (repo->pending->events_active.load()) {
      const auto safety_net = next_shared_tick(timings.events_safety);
      woken = co_await repo->pending->git_wake.wait(safety_net - std::chrono::steady_clock::now());
      if (woken) co_await sleep_for(timings.wake_settle);
    } else {
      co_await sleep_until(next_shared_tick(floored));
    }
  }
}

}  // namespace qm::watch::poller

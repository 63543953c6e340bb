#pragma once
// The parts of a repository supervisor that tests replace: the bodies of its
// two supervised tasks, its opening and probe jobs, and its delays. A
// supervisor copies the table in force when it starts and keeps that copy for
// its whole life, so replacing the table never changes a running supervisor.
//
// The production table runs the git poller and the indexer, the real opening
// and the ".git" check, re-checks every 30 s, gives a probe 10 s on a timer and restarts
// a failed task after min(2^min(a, 6), 60) s.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "state/app_state.h"
#include "state/repo_state.h"

namespace qm::watch {

using RepoTaskBody = std::function<boost::asio::awaitable<void>(std::shared_ptr<state::AppState>,
                                                                std::shared_ptr<state::RepoState>)>;

struct SupervisorSeams {
  // The futures of the two supervised tasks. Called once per start; the
  // returned coroutine may refer to the function object, which the table
  // keeps alive for as long as a supervisor uses it.
  RepoTaskBody poller;
  RepoTaskBody indexer;
  // The opening, run as a blocking job: nothing on success, else the reason
  // the repository is unavailable. May throw; the supervisor records it.
  std::function<std::optional<std::string>(const std::shared_ptr<state::AppState>&,
                                           const std::shared_ptr<state::RepoState>&)>
      open_job;
  // The probe's check, run as a blocking job: whether the checkout's ".git"
  // exists. May block for as long as the file system does.
  std::function<bool(const std::filesystem::path&)> probe_check;
  // Between two probes while ready, and the longest pause between two openings.
  std::chrono::steady_clock::duration recheck_period = std::chrono::seconds(30);
  // How long a probe waits for its job.
  std::chrono::steady_clock::duration probe_limit = std::chrono::seconds(10);
  // The wait that ends when a probe has waited probe_limit: a timer on the
  // probe's executor; a test ends it when it chooses, so no real time decides.
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)> probe_timeout;
  // The pause before a supervised task's start with this attempt number (> 0).
  std::function<std::chrono::steady_clock::duration(std::uint32_t)> restart_delay;
};

// min(2^min(attempt, 6), 60) seconds; zero for attempt 0.
std::chrono::seconds restart_delay(std::uint32_t attempt);

// The table with the production entries.
SupervisorSeams production_seams();

// The table new supervisors copy; any thread.
std::shared_ptr<const SupervisorSeams> supervisor_seams();

// Replaces the table for supervisors started from now on (tests); gives the
// earlier one back so it can be put back.
std::shared_ptr<const SupervisorSeams> set_supervisor_seams(
    std::shared_ptr<const SupervisorSeams> seams);

}  // namespace qm::watch

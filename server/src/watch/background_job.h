#pragma once
// run_background: how the watch layer's tasks (a repository's supervisor and
// its git poller) wait for their file, git and database work. It is
// runtime::run_blocking with the options of work that no request asked for:
//
//   no flag       no CancelFlag: nothing ties the job to a client;
//   not counted   outside BLOCKING_INFLIGHT, which counts request work only;
//   leaves        an aborted task stops waiting at once (the await ends with
//                 operation_aborted) and never runs its next statement; the job
//                 runs to its end on the blocking pool and its result is
//                 dropped, so it must own everything it touches. A wait raced
//                 against a timer (runtime::FirstOf) ends with the timer.
//   errors        an exception that escaped the job reaches the task unchanged.
//
// Name the job before awaiting it (see runtime/blocking.h):
//   auto job = [path = repo->path] { return probe(path); };
//   bool ok = co_await watch::run_background(std::move(job));
#include <boost/asio/awaitable.hpp>
#include <type_traits>

#include "runtime/blocking.h"

namespace qm::watch {

runtime::BlockingOptions background_job_options();

// Runs `job` on the current runtime's blocking pool for a background task.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_background(F job) {
  return runtime::run_blocking<F, R>(std::move(job), background_job_options());
}

}  // namespace qm::watch

#pragma once
// run_blocking for request handlers: the one way a handler runs SQLite, git or
// file-system work. It is runtime::run_blocking with the options a request needs:
//
//   counted       in BLOCKING_INFLIGHT from hand-over until the job's body ends;
//   own flag      a CancelFlag of its own in the thread's cancel slot, so every
//                 child process the job starts through the runner is stopped
//                 once the request is abandoned;
//   leaves        the handler stops waiting when its awaiting operation is
//                 cancelled (the HTTP frame cancels a handler whose client has
//                 gone); the job runs on to its end and its result is dropped,
//                 so it must own what it touches;
//   errors        an ApiError thrown by the job reaches the handler unchanged;
//                 a storage failure becomes the busy or internal error
//                 (sqlite::to_api_error), a failed git run ApiError::Git; anything
//                 else is a job that ended without a result: ApiError::Internal
//                 "worker task failed: ...".
//
// Name the job before awaiting it (see runtime/blocking.h):
//   auto job = [path = repo->path] { ... };
//   auto result = co_await run_blocking(std::move(job));
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <type_traits>

#include "base/api_error.h"
#include "runtime/blocking.h"

namespace qm::api {

// Request jobs handed to the pool whose body has not finished yet.
extern std::atomic<std::uint64_t> BLOCKING_INFLIGHT;

// The ApiError for an exception that escaped a blocking job (see above).
ApiError job_error(std::exception_ptr error);

// The options above; the error mapping is job_error.
runtime::BlockingOptions request_job_options();

// Runs `job` on the current runtime's blocking pool for a request handler.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_blocking(F job) {
  return runtime::run_blocking<F, R>(std::move(job), request_job_options());
}

}  // namespace qm::api

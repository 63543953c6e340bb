/*
 * Maps an exception that ended a request's blocking job to an ApiError, and gives the runtime that
 * mapping together with the in-flight counter as the job options.
 */
#include "api/blocking.h"

#include "base/error_chain.h"
#include "git/command.h"
#include "sqlite/pool.h"
#include "sqlite/sqlite_error.h"

namespace qm::api {

std::atomic<std::uint64_t> BLOCKING_INFLIGHT{0};

ApiError job_error(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiError& e) {
    // Returned before the storage and git checks below, so an error the job chose itself keeps its
    // form.
    return e;
  } catch (const std::exception& e) {
    // Errors the job passed on, as a handler would have turned them itself.
    if (base::find_in_chain<sqlite::SqliteError>(e) || base::find_in_chain<sqlite::PoolError>(e) ||
        base::find_in_chain<sqlite::ColumnError>(e)) {
      return sqlite::to_api_error(e);
    }
    // Storage errors are looked for first, so a chain holding both kinds is answered as a storage
    // error.
    if (const auto* git = base::find_in_chain<git::GitError>(e)) {
      return git::reply_error(*git);
    }
    return ApiError::internal("worker task failed: " + base::join_error_chain(e));
  } catch (...) {
    return ApiError::internal("worker task failed: unknown failure");
  }
}

namespace {
// The options take a mapping from exception_ptr to exception_ptr, so the ApiError is packed again
// here.
std::exception_ptr as_api_error(std::exception_ptr error) {
  return std::make_exception_ptr(job_error(std::move(error)));
}
}  // namespace

runtime::BlockingOptions request_job_options() {
  return {.own_cancel_flag = true,
          .inflight = &BLOCKING_INFLIGHT,
          .map_error = &as_api_error,
          .leave_when_cancelled = true};
}

}  // namespace qm::api

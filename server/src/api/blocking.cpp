#include "api/blocking.h"

#include "base/error_chain.h"
#include "git/command.h"
#include "runtime/runtime.h"
#include "sqlite/pool.h"
#include "sqlite/sqlite_error.h"

namespace qm::api {

std::atomic<std::uint64_t> BLOCKING_INFLIGHT{0};

runtime::BlockingPool& default_blocking_pool() { return runtime::Runtime::current()->blocking(); }

ApiError job_error(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiError& e) {
    return e;
  } catch (const std::exception& e) {
    // Errors the job passed on, as a handler would have turned them itself.
    if (base::find_in_chain<db::SqliteError>(e) || base::find_in_chain<db::PoolError>(e) ||
        base::find_in_chain<db::ColumnError>(e)) {
      return db::to_api_error(e);
    }
    if (const auto* git = base::find_in_chain<git::GitError>(e)) {
      return ApiError::git(git->what());
    }
    return ApiError::internal("worker task failed: " + base::join_error_chain(e));
  } catch (...) {
    return ApiError::internal("worker task failed: unknown failure");
  }
}

}  // namespace qm::api

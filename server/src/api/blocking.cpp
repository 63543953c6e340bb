#include "api/blocking.h"

#include "db/pool.h"
#include "db/sqlite_error.h"
#include "git/command.h"
#include "util/error_chain.h"
#include "util/runtime.h"

namespace qm::api {

std::atomic<std::uint64_t> BLOCKING_INFLIGHT{0};

util::BlockingPool& default_blocking_pool() { return util::Runtime::current()->blocking(); }

ApiError job_error(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiError& e) {
    return e;
  } catch (const std::exception& e) {
    // Errors the job passed on, as a handler would have turned them itself.
    if (util::find_in_chain<db::SqliteError>(e) || util::find_in_chain<db::PoolError>(e) ||
        util::find_in_chain<db::ColumnError>(e)) {
      return db::to_api_error(e);
    }
    if (const auto* git = util::find_in_chain<git::exec::GitError>(e)) {
      return ApiError::git(git->what());
    }
    return ApiError::internal("worker task failed: " + util::join_error_chain(e));
  } catch (...) {
    return ApiError::internal("worker task failed: unknown failure");
  }
}

}  // namespace qm::api

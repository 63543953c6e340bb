/*
 * Keeps the option values behind run_background in one compiled function, so the header's template
 * needs only its declaration.
 */
#include "watch/background_job.h"

namespace qm::watch {

runtime::BlockingOptions background_job_options() {
  return runtime::BlockingOptions{.own_cancel_flag = false,
                                  .inflight = nullptr,
                                  .map_error = nullptr,
                                  .leave_when_cancelled = true};
}

}  // namespace qm::watch

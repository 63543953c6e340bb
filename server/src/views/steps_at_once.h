#pragma once
// Two steps of a view's resolution that do not need each other's answer (two
// ends resolved, two ancestry questions), run at once instead of one after
// the other: the first on the calling thread, the second on a helper thread
// as fan-out work (the bulk limiter, the request's cancel flag), as the range
// diff's listing runs beside its diff.
//
// Errors read as if the steps had run in order: a failure of the first is
// thrown once both have ended; the second's outcome is held until the caller
// takes it, so a caller that would have stopped before the second step (a
// failed check) reports that instead of the second's failure. A helper that
// cannot be started leaves the second step to this thread, after the first.
//
// A thread costs more than a step answered from memory or the refs files, so
// the caller says whether both steps would ask git (`side_by_side`); when
// not, they simply run in order here.
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "runtime/job_flags.h"

namespace qm::views {

// A step's value, or what it threw, handed over when taken.
template <class T>
class StepOutcome {
 public:
  template <class F>
  void run(F& step) {
    try {
      value_.emplace(step());
    } catch (...) {
      failure_ = std::current_exception();
    }
  }
  bool failed() const { return failure_ != nullptr; }
  // The value; rethrows the step's failure. Once only.
  T take() {
    if (failure_) std::rethrow_exception(failure_);
    return std::move(*value_);
  }

 private:
  std::optional<T> value_;
  std::exception_ptr failure_;
};

template <class First, class Second>
auto steps_at_once(bool side_by_side, First&& first, Second&& second)
    -> std::pair<std::invoke_result_t<First&>, StepOutcome<std::invoke_result_t<Second&>>> {
  StepOutcome<std::invoke_result_t<Second&>> later;
  std::optional<std::thread> helper;
  if (side_by_side) {
    try {
      helper.emplace([&later, &second, flag = runtime::current_cancel_flag()] {
        runtime::with_cancel_flag(flag,
                                  [&] { runtime::with_bulk_flag([&] { later.run(second); }); });
      });
    } catch (const std::system_error&) {
      // No thread to spare: the second step runs here, after the first.
    }
  }
  StepOutcome<std::invoke_result_t<First&>> now;
  now.run(first);
  if (helper) {
    helper->join();
  } else if (!now.failed()) {
    later.run(second);
  }
  return {now.take(), std::move(later)};
}

}  // namespace qm::views

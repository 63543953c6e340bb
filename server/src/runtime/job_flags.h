#pragma once
// The two per-thread flags a blocking job carries into everything it calls:
//
//   the cancel slot  the request's CancelFlag, if the job serves one; the child
//                    runner stops its children once it is set, and long jobs
//                    poll it between steps (request_cancelled).
//   the bulk flag    marks background and fan-out work, so its git runs take
//                    the bulk limiter and never starve a person's requests.
//
// Pool threads are reused for unrelated jobs, so whoever sets a flag puts the
// previous value back afterwards (the guards below do, also during unwinding).
// Each thread sees only its own flags.
#include <optional>
#include <utility>

#include "base/cancel_flag.h"

namespace qm::runtime {

// The flag in the current thread's cancel slot, if any.
std::optional<CancelFlag> current_cancel_flag();

// True when the current thread's slot holds a flag and that flag is set.
bool request_cancelled();

// False on a fresh thread.
bool bulk_flag();
void set_bulk_flag(bool on);

// Remembers the current thread's cancel slot and bulk flag on construction and
// puts both back on destruction. It restores the bulk flag too because a job
// that set it and forgot must not hand it to the next job on this thread.
class restore_cancel_flag {
 public:
  restore_cancel_flag();
  ~restore_cancel_flag();
  restore_cancel_flag(const restore_cancel_flag&) = delete;
  restore_cancel_flag& operator=(const restore_cancel_flag&) = delete;

 private:
  std::optional<CancelFlag> previous_;
  bool previous_bulk_;
};

// Remembers the current thread's bulk flag and puts it back on destruction.
class restore_bulk_flag {
 public:
  restore_bulk_flag() : previous_(bulk_flag()) {}
  ~restore_bulk_flag() { set_bulk_flag(previous_); }
  restore_bulk_flag(const restore_bulk_flag&) = delete;
  restore_bulk_flag& operator=(const restore_bulk_flag&) = delete;

 private:
  bool previous_;
};

namespace detail {
void set_cancel_slot(std::optional<CancelFlag> flag);
}

// Runs `job` with `flag` in the current thread's cancel slot; afterwards the
// slot and the bulk flag hold what they held before (also when `job` throws).
template <class F>
decltype(auto) with_cancel_flag(std::optional<CancelFlag> flag, F&& job) {
  restore_cancel_flag guard;
  detail::set_cancel_slot(std::move(flag));
  return std::forward<F>(job)();
}

// Runs `job` with the bulk flag set, then restores the previous value.
template <class F>
decltype(auto) with_bulk_flag(F&& job) {
  restore_bulk_flag guard;
  set_bulk_flag(true);
  return std::forward<F>(job)();
}

}  // namespace qm::runtime

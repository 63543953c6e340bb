/*
 * Keeps both flags in thread-local variables, so no access needs a lock; the guard copies them
 * when built and writes them back when destroyed.
 */
#include "runtime/job_flags.h"

namespace qm::runtime {

namespace {
thread_local std::optional<CancelFlag> cancel_slot;
thread_local bool bulk = false;
}  // namespace

std::optional<CancelFlag> current_cancel_flag() { return cancel_slot; }

// An empty slot counts as not cancelled.
bool request_cancelled() { return cancel_slot && cancel_slot->is_set(); }

bool bulk_flag() { return bulk; }

void set_bulk_flag(bool on) { bulk = on; }

namespace detail {
void set_cancel_slot(std::optional<CancelFlag> flag) { cancel_slot = std::move(flag); }
}  // namespace detail

restore_cancel_flag::restore_cancel_flag() : previous_(cancel_slot), previous_bulk_(bulk) {}

restore_cancel_flag::~restore_cancel_flag() {
  // Moved, since the guard ends here.
  cancel_slot = std::move(previous_);
  bulk = previous_bulk_;
}

}  // namespace qm::runtime

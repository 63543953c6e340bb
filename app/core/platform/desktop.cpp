/*
 * Traces each call, then stores it; the lock guards only the list, which calls() hands out as a
 * copy.
 */
#include "core/platform/desktop.h"

#include "core/platform/test_hooks.h"

namespace qm::desktop {

void RecordingDesktop::record(std::string call) {
  hooks_.trace("desktop", call);
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> RecordingDesktop::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace qm::desktop

/*
 * Polls a condition on the calling thread against a steady-clock deadline.
 */
#include "support/wait.h"

#include <thread>

namespace qm::testing {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // Asking once more counts a condition met since the loop's test.
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace qm::testing

#pragma once
// Waiting on the real GLib main loop in the window tests: the default context
// is iterated, so the app's signals, timers and WebKit's replies are handled,
// until the condition holds. The deadline only bounds a test that is already
// failing.
#include <chrono>
#include <functional>

namespace qm::desktop::testing {

inline constexpr std::chrono::milliseconds kLoopPatience{60000};

// True as soon as `done` holds, false when `deadline` passed first.
bool run_until(const std::function<bool()>& done,
               std::chrono::milliseconds deadline = kLoopPatience);

}  // namespace qm::desktop::testing

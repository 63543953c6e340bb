#pragma once
// Waiting in tests without sleeping to synchronise: a test waits for the
// condition it needs, polling it, and the deadline only bounds a test that is
// already failing. The deadline is generous on purpose: a loaded machine may be
// slow, and a passing test never comes near it.
#include <chrono>
#include <functional>

namespace qm::testing {

// How long a test waits for something that should happen at once.
inline constexpr std::chrono::milliseconds kPatience{30000};

// Polls `done` every few milliseconds; true as soon as it holds, false when
// `limit` passed first.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience);

}  // namespace qm::testing

#pragma once
// Running a check as an ordinary user. Root may open any file whatever its
// permission bits, so a test about a file that cannot be opened runs its check
// in a child process that has become nobody (65534) first; a test run by
// another user runs it in a child as that user.
#include <functional>
#include <optional>
#include <string>

namespace qm::testing {

// Runs `check` in a forked child without root and gives back what it returned;
// nothing when the child could not give up root or did not finish. Call it only
// while the test process has a single thread: the child runs code that may lock.
std::optional<std::string> run_unprivileged(const std::function<std::string()>& check);

}  // namespace qm::testing

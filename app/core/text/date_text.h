#pragma once
// A moment as the app's dialogs show it: the date in the user's locale's short
// form and the time to the minute ("%x %R" under LC_TIME).
#include <chrono>
#include <optional>
#include <string>

namespace qm::desktop {

std::string shortDateTime(std::chrono::system_clock::time_point when);

// The modification time of a file, nothing when it cannot be read.
std::optional<std::chrono::system_clock::time_point> modificationTime(const std::string& path);

}  // namespace qm::desktop

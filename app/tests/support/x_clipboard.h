#pragma once
// Reads the clipboard the way another program would: a display connection of
// its own on a thread of its own asks for CLIPBOARD as UTF-8 text, while the
// test's main loop goes on serving the request.
#include <future>
#include <optional>
#include <string>

namespace qm::desktop::testing {

// The text, or nothing when no owner answered within the time.
std::future<std::optional<std::string>> read_clipboard_elsewhere();

}  // namespace qm::desktop::testing

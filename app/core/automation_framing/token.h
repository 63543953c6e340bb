#pragma once
// The automation endpoint's token: a random secret made once per run and
// written to "automation-token" in the isolated data folder, readable only by
// the app's user. Every request must carry it as "Authorization: Bearer
// <token>"; the endpoint listens on loopback, where any local user could
// otherwise drive the app (run script in its pages, write files as its user).
// Test clients read it from the file. Plain functions; any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::desktop::automation {

inline constexpr std::string_view kTokenFileName = "automation-token";

// 64 hexadecimal digits from the kernel's random source; nothing when that
// source fails (the endpoint then stays down rather than use a weak token).
std::optional<std::string> makeToken();

// Writes `token` to `file` as a new file of mode 0600, replacing what stood
// at that name; a link there is removed, never followed. The error's text on
// failure, nothing on success.
std::optional<std::string> writeToken(const std::filesystem::path& file, std::string_view token);

// Whether two texts are equal, in a time that does not depend on where they differ.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace qm::desktop::automation

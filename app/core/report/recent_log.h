#pragma once
// recentLog: the tails of the server log and the page log as one text for a
// problem report. Each file gives at most its last kLogTail bytes, starting at
// its first whole line when it was cut, decoded as UTF-8 with U+FFFD for what
// is not; each is headed "=== <file name> ===" and the two are joined by a line
// feed. A file that cannot be opened is left out; with neither the text is "".
//
// The log holds git and ssh output, so what would let someone in is replaced
// by "[redacted]": the user and password of a URL ("scheme://user:pw@host")
// the value after "Authorization:" or "Bearer ", and the value of a query
// parameter whose name says it holds a secret ("?token=", "&api_key=",
// "client_secret=", "password=", "auth=", a signature, a session, ...). Any
// thread.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::desktop {

inline constexpr std::size_t kLogTail = 98304;

std::string recentLog(const std::filesystem::path& serverLog,
                      const std::filesystem::path& pageLog);

// The tail of one file as recentLog reads it (without its heading); nothing
// when it cannot be opened.
std::optional<std::string> logTail(const std::filesystem::path& file);

// `text` with credentials replaced as described above.
std::string redactCredentials(std::string_view text);

}  // namespace qm::desktop

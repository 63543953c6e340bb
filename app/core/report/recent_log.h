#pragma once
// recentLog: the tails of the server log and the page log as one text for a
// problem report. Each file gives at most its last kLogTail bytes, starting at
// its first whole line when it was cut, decoded as UTF-8 with U+FFFD for what
// is not; each is headed "=== <file name> ===" and the two are joined by a line
// feed. A file that cannot be opened is left out; with neither the text is "".
//
// The log holds git and ssh output, so what would let someone in is replaced
// by "[redacted]": the user and password of a URL ("scheme://user:pw@host"),
// the word after "Bearer ", and the value of every name that says it holds a
// secret ("token", "api_key", "client_secret", "password", "auth", a
// signature, a session, a cookie, an authorization "code", ...) wherever the
// name stands: in a query, a fragment ("#access_token="), a path parameter
// (";jsessionid="), escaped ("access%5Ftoken=", "&amp;token="), bare
// ("token=..."), as a JSON pair ("\"token\":\"...\"") or as a header
// ("Cookie: ...", "Authorization: ...", to the end of the line). Any thread.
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

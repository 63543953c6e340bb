#pragma once
// HTTP dates ("Sun, 06 Nov 1994 08:49:37 GMT"): the one form this server
// writes in "last-modified", and the three forms a client may send back in
// conditional headers. Whole seconds in UTC, as the format allows no more.
// Pure functions, safe from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::web {

// The IMF-fixdate text of a time given in seconds since the Unix epoch.
std::string format_http_date(std::int64_t unix_seconds);

// Reads an IMF-fixdate, an obsolete RFC 850 date ("Sunday, 06-Nov-94 08:49:37 GMT")
// or an asctime date ("Sun Nov  6 08:49:37 1994"); nothing when the text is none of
// them. Surrounding white space is allowed.
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace qm::web

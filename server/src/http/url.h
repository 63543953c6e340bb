#pragma once
// Reading request targets: the path and the query of a request line, percent-
// decoding, and the query string as a list of key/value pairs.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::http {

struct TargetParts {
  std::string_view path;                  // raw, still percent-encoded
  std::optional<std::string_view> query;  // after the first "?", raw
};

// Splits a request target. An absolute-form target ("http://host/p?q") gives its
// path; a target without a path gives "/".
TargetParts split_target(std::string_view target);

// The forms a request-target may take here: origin-form ("/p?q"), absolute-form
// with an http or https scheme and a non-empty authority ("http://host:1/p"),
// and the asterisk ("*"). Anything else is Invalid.
enum class TargetForm { Origin, Absolute, Asterisk, Invalid };
TargetForm target_form(std::string_view target);

// The authority of an absolute-form target ("host:1" of "http://host:1/p"), as
// sent; nothing for any other form.
std::optional<std::string_view> target_authority(std::string_view target);

// Replaces each "%XY" (two hexadecimal digits) by its byte; other "%" are kept
// as they are. With `plus_as_space`, "+" becomes a space (query strings).
std::string percent_decode(std::string_view text, bool plus_as_space);

// The pairs of an application/x-www-form-urlencoded query, in order: pieces
// separated by "&", empty pieces skipped, a piece without "=" has an empty value.
// Keys and values are decoded, invalid UTF-8 replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// The same pairs, each with whether its value was valid UTF-8 before the
// replacement: two values that differ only in invalid bytes read alike, so a
// reader of ids and names refuses them instead.
struct QueryField {
  std::string key;
  std::string value;
  bool value_was_utf8 = true;
};
std::vector<QueryField> parse_query_fields(std::string_view query);

}  // namespace qm::http

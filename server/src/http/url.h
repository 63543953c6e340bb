#pragma once
// Reading request targets: the path and the query of a request line, percent-
// decoding, and the query string as a list of key/value pairs.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::api {

struct TargetParts {
  std::string_view path;                  // raw, still percent-encoded
  std::optional<std::string_view> query;  // after the first "?", raw
};

// Splits a request target. An absolute-form target ("http://host/p?q") gives its
// path; a target without a path gives "/".
TargetParts split_target(std::string_view target);

// Replaces each "%XY" (two hexadecimal digits) by its byte; other "%" are kept
// as they are. With `plus_as_space`, "+" becomes a space (query strings).
std::string percent_decode(std::string_view text, bool plus_as_space);

// The pairs of an application/x-www-form-urlencoded query, in order: pieces
// separated by "&", empty pieces skipped, a piece without "=" has an empty value.
// Keys and values are decoded, invalid UTF-8 replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

}  // namespace qm::api

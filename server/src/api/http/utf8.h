#pragma once
// UTF-8 checks shared by the JSON writer and the request readers. Invalid input
// is replaced the usual way: one U+FFFD per maximal invalid subpart.
#include <cstddef>
#include <string>
#include <string_view>

namespace qm::api::utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence that starts `text` (which must not be
// empty and must start with a byte >= 0x80), or 0 when none starts there; then
// `bad` holds the length of the maximal invalid subpart (at least 1).
std::size_t sequence_length(std::string_view text, std::size_t& bad);

bool is_valid(std::string_view text);
// `text` with every invalid subpart replaced by U+FFFD.
std::string lossy(std::string_view text);

}  // namespace qm::api::utf8

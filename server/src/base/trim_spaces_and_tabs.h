#pragma once
// Trimming by HTTP's optional white space (OWS): spaces and horizontal tabs,
// the only white space a header value may hold. For header values and the
// items of their lists; text that a rule says to trim of any white space uses
// trim_unicode_whitespace (whitespace.h).
#include <string_view>

namespace qm::base {

inline std::string_view trim_spaces_and_tabs(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace qm::base

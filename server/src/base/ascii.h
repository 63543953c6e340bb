#pragma once
// ASCII-only case folding: A..Z become a..z, every other byte (UTF-8 sequences
// included) stays. For protocol words, configuration values and names that the
// rules say fold "in ASCII"; full Unicode lower-casing is ordering::unicode_lowercase.
// Unlike std::tolower, no locale changes the answer.
#include <string>
#include <string_view>

namespace qm::base {

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Equal once both are folded, without building either folded text.
constexpr bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

constexpr bool ascii_starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         ascii_equal_ignoring_case(text.substr(0, prefix.size()), prefix);
}

}  // namespace qm::base

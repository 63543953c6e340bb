#pragma once
// ASCII-only case folding: A..Z become a..z, every other byte (UTF-8 sequences
// included) stays. For protocol words, configuration values and names that the
// rules say fold "in ASCII"; full Unicode lower-casing is ordering::unicode_lowercase.
#include <string>
#include <string_view>

namespace qm::base {

inline std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace qm::base

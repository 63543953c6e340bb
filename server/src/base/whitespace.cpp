/*
 * Recognises white space code points and strips them from both ends of a UTF-8 view, decoding one
 * character at a time and copying nothing.
 */
#include "base/whitespace.h"

#include "base/utf8.h"

namespace qm::base {

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  while (!text.empty()) {
    const auto step = decode_utf8(text, 0);
    if (!step.valid || !is_unicode_whitespace(step.code_point)) break;
    text.remove_prefix(step.length);
  }
  while (!text.empty()) {
    // The last character starts at most 3 continuation bytes before the end.
    std::size_t start = text.size() - 1;
    // For "a" followed by U+3000 (E3 80 80), start moves from 3 to 1, where the lead byte stops
    // it.
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const auto step = decode_utf8(text, start);
    // The decoded character must reach exactly to the end, or remove_suffix would cut bytes that
    // were never decoded.
    if (!step.valid || start + step.length != text.size() ||
        !is_unicode_whitespace(step.code_point)) {
      break;
    }
    text.remove_suffix(step.length);
  }
  return text;
}

}  // namespace qm::base

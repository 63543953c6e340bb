#pragma once
// UTF-8 decoding for bytes that come from outside (environment variables, file
// names, git output): one step decoder, validation, and the lossy conversion that
// replaces every ill-formed sequence with U+FFFD.
#include <cstddef>
#include <string>
#include <string_view>

namespace qm::base {

struct Utf8Step {
  char32_t code_point;  // U+FFFD when !valid
  std::size_t length;   // bytes consumed, at least 1
  bool valid;
};

// Decodes the character that starts at `pos` (< text.size()). An ill-formed
// sequence consumes its maximal subpart (Unicode 3.9, "U+FFFD substitution of
// maximal subparts"), so a truncated character is one replacement and the byte
// that broke it starts the next step.
Utf8Step decode_utf8(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

// The text with each ill-formed sequence replaced by U+FFFD ("\xEF\xBF\xBD").
std::string lossy_utf8(std::string_view bytes);

// The text with each byte of an ill-formed sequence written as "\xHH" (two
// upper-case hexadecimal digits), so distinct bytes stay distinct when echoed.
std::string escaped_utf8(std::string_view bytes);

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace qm::base

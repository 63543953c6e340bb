#pragma once
// Unicode white space (the White_Space property) and trimming by it. Used where
// a rule says "white space" of text from outside: blank configuration values,
// the parent process id, allowed host names.
#include <string_view>

namespace qm::base {

bool is_unicode_whitespace(char32_t c);

// `text` without leading and trailing Unicode white space. Ill-formed UTF-8 is
// never white space, so trimming stops at it.
std::string_view trim_unicode_whitespace(std::string_view text);

// True when the text is empty or only Unicode white space.
inline bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

}  // namespace qm::base

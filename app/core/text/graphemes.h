#pragma once
// Splits text into user-perceived characters (extended grapheme clusters): a
// letter with its combining marks, a flag, an emoji with its modifiers and
// joiners is one piece. Counting "characters" of what a person typed and typing
// text one character at a time both go through here, so the two agree.
// Pure; any thread. Input that is not UTF-8 is read with each ill-formed
// sequence as U+FFFD, so the pieces are always valid UTF-8.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qm::desktop {

// The pieces in order; joined, they give the text back (after the U+FFFD
// replacement above). Empty text gives no piece.
std::vector<std::string> graphemes(std::string_view utf8);

// graphemes(utf8).size() without building the pieces.
std::size_t grapheme_count(std::string_view utf8);

}  // namespace qm::desktop

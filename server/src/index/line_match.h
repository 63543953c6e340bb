#pragma once
// Finding and highlighting the lines of one file body that hold the search
// terms. A file matches only when every term occurs somewhere in it; each line
// holding any term is a hit, shown as pieces (plain or highlighted) that join
// to exactly the text shown. Pure functions of their arguments; any thread.
//
// Bounds: at most 8 hits are built per body (later lines only add to `total`),
// and a line over 320 characters is shown as a 320-character window around its
// first match, cut only at character boundaries.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::index::search {

inline constexpr std::size_t MAX_HITS_PER_FILE = 8;
inline constexpr std::size_t HIT_WINDOW_CHARS = 320;
inline constexpr std::size_t HIT_LEAD_CHARS = 61;

struct TextPiece {
  bool highlighted = false;
  std::string text;
  bool operator==(const TextPiece&) const = default;
};

struct SearchHit {
  std::uint64_t line = 0;  // 1-based
  std::vector<TextPiece> text;
  bool clipped = false;  // only a window of the line is shown
  bool operator==(const SearchHit&) const = default;
};

struct FileMatches {
  std::vector<SearchHit> hits;  // in line order
  std::uint64_t total = 0;      // merged match ranges over every line
  bool operator==(const FileMatches&) const = default;
};

// A half-open byte range of one line, on character boundaries.
struct MatchRange {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const MatchRange&) const = default;
};

// Lines end at "\n", without a "\r" before it. Case-insensitive matching
// compares characters by their full Unicode lower-case mappings, one character
// against one (so "K" matches the Kelvin sign, "i" does not match "İ", and a
// capital sigma is always "σ"). With `whole_word`, only occurrences that pass
// is_whole_word count. No terms: nothing.
FileMatches match_lines(std::string_view body, std::span<const std::string> terms,
                        bool case_sensitive, bool whole_word);

// Neither the character before the range nor the one at its end is a word
// character (Unicode Alphabetic or Numeric, or "_").
bool is_whole_word(std::string_view line, MatchRange range);

// A character's full lower-case mapping on its own, without context: one
// character, or two for U+0130. Exposed for its exhaustive test.
struct LowerMapping {
  char32_t cp[2] = {0, 0};
  std::uint8_t size = 0;
  bool operator==(const LowerMapping&) const = default;
};
LowerMapping lower_mapping(char32_t c);

}  // namespace qm::index::search

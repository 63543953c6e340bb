#include "index/line_match.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>

#include "base/utf8.h"

namespace qm::index::search {

namespace {

constexpr char32_t kCapitalIWithDot = 0x130;

bool is_word_char(char32_t c) {
  if (c < 0x80) {
    return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  const UChar32 u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The start of the character that ends just before `pos` (> 0).
std::size_t previous_char_start(std::string_view text, std::size_t pos) {
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  return start;
}

std::size_t count_chars(std::string_view text, std::size_t from, std::size_t to) {
  std::size_t n = 0;
  for (std::size_t pos = from; pos < to; ++n) pos += base::decode_utf8(text, pos).length;
  return n;
}

// The byte offset `chars` characters after `from`, or the end.
std::size_t advance_chars(std::string_view text, std::size_t from, std::size_t chars) {
  std::size_t pos = from;
  for (; chars > 0 && pos < text.size(); --chars) pos += base::decode_utf8(text, pos).length;
  return pos;
}

// The mapping of the character at `pos` and its length in bytes.
LowerMapping lower_at(std::string_view line, std::size_t pos, std::size_t& length) {
  const auto byte = static_cast<unsigned char>(line[pos]);
  if (byte < 0x80) {
    length = 1;
    return {{static_cast<char32_t>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte), 0}, 1};
  }
  const base::Utf8Step step = base::decode_utf8(line, pos);
  length = step.length;
  return lower_mapping(step.code_point);
}

// One term, ready for the line loop.
struct Term {
  std::string_view bytes;
  std::vector<LowerMapping> lowered;  // per character; case-insensitive only
  // What byte search looks for: the term itself when matching case, its
  // lower-case form when every character of that is ASCII; empty otherwise.
  std::string needle;
};

// The Kelvin sign is the one character outside ASCII whose lower-case mapping
// is an ASCII one ("k"); U+0130 maps to two characters and never equals one.
constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";

// ASCII letters lowered, every other byte kept: offsets stay those of `text`,
// and a byte of a multi-byte character never equals an ASCII one.
std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Appends the counted occurrences of `term` in `line` to `ranges`; true when
// there was at least one. `search_line` is the line to run byte search on
// (the ASCII-lowered line in case-insensitive byte mode, same offsets).
bool find_occurrences(std::string_view line, std::string_view search_line, const Term& term,
                      bool byte_search, bool whole_word, std::vector<MatchRange>& ranges) {
  bool found = false;
  auto add = [&](std::size_t start, std::size_t end) {
    const MatchRange range{start, end};
    if (whole_word && !is_whole_word(line, range)) return;
    ranges.push_back(range);
    found = true;
  };
  if (byte_search) {
    const std::size_t n = term.needle.size();
    std::size_t pos = 0;
    while (pos + n <= search_line.size()) {
      const void* hit =
          ::memmem(search_line.data() + pos, search_line.size() - pos, term.needle.data(), n);
      if (hit == nullptr) break;
      const auto start = static_cast<std::size_t>(static_cast<const char*>(hit) - search_line.data());
      add(start, start + n);
      pos = start + n;
    }
    return found;
  }
  const LowerMapping& first = term.lowered.front();
  const bool ascii_first = first.size == 1 && first.cp[0] < 0x80;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const auto byte = static_cast<unsigned char>(line[pos]);
    // Most boundaries fail on the first character; an ASCII byte is judged
    // without decoding (a non-ASCII character may still map to an ASCII one,
    // like the Kelvin sign, so those go the long way).
    if (ascii_first && byte < 0x80) {
      const char32_t lowered = byte >= 'A' && byte <= 'Z' ? byte + 32 : byte;
      if (lowered != first.cp[0]) {
        ++pos;
        continue;
      }
    }
    std::size_t at = pos;
    std::size_t first_length = 0;
    bool matched = true;
    for (std::size_t i = 0; i < term.lowered.size(); ++i) {
      if (at >= line.size()) {
        matched = false;
        break;
      }
      std::size_t length = 0;
      if (lower_at(line, at, length) != term.lowered[i]) {
        matched = false;
        if (i == 0) first_length = length;
        break;
      }
      if (i == 0) first_length = length;
      at += length;
    }
    if (matched) {
      add(pos, at);
      pos = at;
    } else {
      pos += first_length;
    }
  }
  return found;
}

// Sorted by start, then end; overlapping and touching ranges become one.
void merge_ranges(std::vector<MatchRange>& ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const MatchRange& a, const MatchRange& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (kept > 0 && ranges[i].start <= ranges[kept - 1].end) {
      ranges[kept - 1].end = std::max(ranges[kept - 1].end, ranges[i].end);
    } else {
      ranges[kept++] = ranges[i];
    }
  }
  ranges.resize(kept);
}

SearchHit make_hit(std::string_view line, std::uint64_t number,
                   const std::vector<MatchRange>& merged) {
  SearchHit hit;
  hit.line = number;
  std::size_t begin = 0;
  std::size_t end = line.size();
  if (count_chars(line, 0, line.size()) > HIT_WINDOW_CHARS) {
    hit.clipped = true;
    const std::size_t before = count_chars(line, 0, merged.front().start);
    begin = advance_chars(line, 0, before > HIT_LEAD_CHARS ? before - HIT_LEAD_CHARS : 0);
    end = advance_chars(line, begin, HIT_WINDOW_CHARS);
  }
  std::size_t cursor = begin;
  for (const MatchRange& r : merged) {
    if (r.start < begin || r.end > end) continue;
    if (r.start > cursor)
      hit.text.push_back({false, std::string(line.substr(cursor, r.start - cursor))});
    hit.text.push_back({true, std::string(line.substr(r.start, r.end - r.start))});
    cursor = r.end;
  }
  if (end > cursor) hit.text.push_back({false, std::string(line.substr(cursor, end - cursor))});
  if (hit.text.empty()) hit.text.push_back({false, std::string(line.substr(begin, end - begin))});
  return hit;
}

}  // namespace

LowerMapping lower_mapping(char32_t c) {
  if (c < 0x80) return {{c >= 'A' && c <= 'Z' ? c + 32 : c, 0}, 1};
  // The one unconditional full mapping of more than one character; every other
  // full lower-case mapping equals the simple one when no context is applied.
  if (c == kCapitalIWithDot) return {{U'i', 0x307}, 2};
  return {{static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))), 0}, 1};
}

bool is_whole_word(std::string_view line, MatchRange range) {
  if (range.start > 0) {
    const std::size_t prev = previous_char_start(line, range.start);
    if (is_word_char(base::decode_utf8(line, prev).code_point)) return false;
  }
  if (range.end < line.size() && is_word_char(base::decode_utf8(line, range.end).code_point)) {
    return false;
  }
  return true;
}

FileMatches match_lines(std::string_view body, std::span<const std::string> terms,
                        bool case_sensitive, bool whole_word) {
  FileMatches out;
  if (terms.empty()) return out;
  std::vector<Term> prepared;
  prepared.reserve(terms.size());
  bool all_ascii = true;
  for (const std::string& t : terms) {
    // An empty term would match everywhere without advancing.
    if (t.empty()) return out;
    Term term{t, {}, {}};
    if (case_sensitive) {
      term.needle = t;
    } else {
      for (std::size_t pos = 0; pos < t.size();) {
        std::size_t length = 0;
        term.lowered.push_back(lower_at(t, pos, length));
        pos += length;
      }
      for (const LowerMapping& m : term.lowered) {
        if (m.size != 1 || m.cp[0] >= 0x80) {
          all_ascii = false;
          break;
        }
        term.needle += static_cast<char>(m.cp[0]);
      }
    }
    prepared.push_back(std::move(term));
  }
  // Byte search finds exactly what the per-character comparison finds when
  // matching case, and without case when every term folds to ASCII and no
  // Kelvin sign could stand for a "k".
  const bool byte_search =
      case_sensitive || (all_ascii && body.find(kKelvinSign) == std::string_view::npos);
  const std::string lowered_body =
      byte_search && !case_sensitive ? ascii_lowered(body) : std::string();
  const std::string_view haystack = case_sensitive ? body : std::string_view(lowered_body);

  std::vector<bool> seen(prepared.size(), false);
  std::vector<MatchRange> ranges;
  // With byte search, the next occurrence of each term from the current line
  // on; lines before the nearest one hold no term and are only counted.
  std::vector<std::size_t> next(prepared.size(), 0);
  if (byte_search) {
    for (std::size_t i = 0; i < prepared.size(); ++i) {
      next[i] = haystack.find(prepared[i].needle);
      // A term that occurs nowhere leaves the file without a match.
      if (next[i] == std::string_view::npos) return out;
    }
  }

  std::uint64_t number = 0;
  std::size_t pos = 0;
  while (pos < body.size()) {
    if (byte_search) {
      std::size_t nearest = std::string_view::npos;
      for (std::size_t i = 0; i < prepared.size(); ++i) {
        if (next[i] != std::string_view::npos && next[i] < pos) {
          next[i] = haystack.find(prepared[i].needle, pos);
        }
        nearest = std::min(nearest, next[i]);
      }
      if (nearest == std::string_view::npos) break;
      const std::size_t feed = nearest == 0 ? std::string_view::npos : body.rfind('\n', nearest - 1);
      const std::size_t line_start =
          feed == std::string_view::npos || feed < pos ? pos : feed + 1;
      number += static_cast<std::uint64_t>(
          std::count(body.begin() + static_cast<std::ptrdiff_t>(pos),
                     body.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
      pos = line_start;
    }
    const std::size_t line_at = pos;
    const std::size_t newline = body.find('\n', pos);
    const std::size_t stop = newline == std::string_view::npos ? body.size() : newline;
    std::string_view line = body.substr(pos, stop - pos);
    pos = newline == std::string_view::npos ? body.size() : newline + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const std::string_view search_line =
        byte_search ? haystack.substr(line_at, line.size()) : std::string_view();

    ranges.clear();
    for (std::size_t i = 0; i < prepared.size(); ++i) {
      if (find_occurrences(line, search_line, prepared[i], byte_search, whole_word, ranges)) {
        seen[i] = true;
      }
    }
    if (ranges.empty()) continue;
    merge_ranges(ranges);
    out.total += ranges.size();
    if (out.hits.size() < MAX_HITS_PER_FILE) out.hits.push_back(make_hit(line, number, ranges));
  }
  if (std::find(seen.begin(), seen.end(), false) != seen.end()) return {};
  return out;
}

}  // namespace qm::index::search

/*
 * Aborts the process when a parse result breaks a rule, which libFuzzer records as a crash. The
 * first byte is control data, and the bytes after it are the text that every later step reads.
 * That text goes line by line through a DiffParser with limits and again through the one-call
 * parser, and check_set recounts both results from their rows. Row splitting and pair comparison
 * then run on the same text and are compared with it.
 */
#pragma once
// The diff parser's fuzz target, shared by the libFuzzer harness
// (diff_parser_fuzzer.cpp, clang builds with QM_FUZZ) and the seed-corpus test
// of the normal build. Arbitrary bytes go through the streaming parser with
// limits chosen by the first byte, the whole-text parser, split_lines and the
// intra-line comparison; any broken invariant aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "diff/diff_parser.h"
#include "diff/intraline.h"

namespace qm::diff::fuzz {

inline void require(bool ok) {
  if (!ok) std::abort();
}

inline void check_segments(const std::vector<diff::Segment>& segments) {
  for (std::size_t i = 0; i < segments.size(); ++i) {
    require(!segments[i].text.empty());
    // Neighbours must differ in changed: two changed segments "a" and "b" in a row fail, since
    // they belong in one segment "ab".
    if (i > 0) require(segments[i - 1].changed != segments[i].changed);
  }
}

inline void check_set(const diff::DiffSet& set, const diff::ParseLimits& limits) {
  if (limits.max_files) require(set.files.size() <= *limits.max_files);
  std::uint64_t total = 0;
  for (const diff::DiffFile& file : set.files) {
    std::uint32_t adds = 0, dels = 0;
    for (const Row& row : file.rows) {
      // An added row has only n set, a deleted row only o, a context row both; hunk and meta rows
      // have neither.
      switch (row.k) {
        case LineKind::Add:
          ++adds;
          require(row.n && !row.o);
          break;
        case LineKind::Del:
          ++dels;
          require(row.o && !row.n);
          break;
        case LineKind::Ctx:
          require(row.o && row.n);
          break;
        case LineKind::Hunk:
        case LineKind::Meta:
          require(!row.o && !row.n);
          break;
      }
      require(!row.b);
      if (const auto* segments = std::get_if<std::vector<Segment>>(&row.t)) {
        require(row.k == LineKind::Add || row.k == LineKind::Del);
        check_segments(*segments);
      }
    }
    require(file.adds == adds && file.dels == dels);
    if (limits.max_file_bytes) {
      // Only the notice that ends a cut file may pass the byte limit.
      std::uint64_t bytes = 0;
      for (const Row& row : file.rows) bytes += diff::row_text_string(row.t).size();
      const std::string notice = diff::byte_cut_notice(*limits.max_file_bytes);
      // A last row equal to the notice is not counted: with a limit of 64, rows of 60 bytes plus
      // the notice pass as 60.
      if (!file.rows.empty() && diff::row_text_string(file.rows.back().t) == notice) {
        bytes -= notice.size();
      }
      require(bytes <= *limits.max_file_bytes);
    }
    if (limits.max_file_rows) require(file.rows.size() <= *limits.max_file_rows);
    total += file.rows.size();
  }
  if (limits.max_rows) require(total <= *limits.max_rows);
}

inline int run_diff_parser_target(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  static constexpr std::uint64_t kFiles[] = {0, 1, 3, 50};
  static constexpr std::uint64_t kRows[] = {0, 5, 40, 1000};
  static constexpr std::uint64_t kFileRows[] = {0, 2, 10, 500};
  // Two bits pick each count limit and 0 leaves it unset, so the zero table entries are not used.
  // 0x86 gives 3 files, 5 rows, no per-file row limit and 64 bytes.
  diff::ParseLimits limits;
  if (pick & 3) limits.max_files = kFiles[pick & 3];
  if ((pick >> 2) & 3) limits.max_rows = kRows[(pick >> 2) & 3];
  if ((pick >> 4) & 3) limits.max_file_rows = kFileRows[(pick >> 4) & 3];
  if (pick & 0x80) limits.max_file_bytes = 64;

  diff::DiffParser parser(limits);
  std::size_t pos = 0;
  bool go = true;
  // The <= also feeds the empty line after a final newline: "a\n" gives "a", then "". A false from
  // parse_line ends the loop, but finish() still runs.
  while (go && pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (pick & 0x40) {
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    go = parser.parse_line(line);
    pos = end + 1;
  }
  check_set(parser.finish(), limits);
  check_set(diff::parse_unified_diff(text), {});

  std::size_t lines = 0;
  for (const Row& row : split_lines(text)) {
    // Rows count up from 1 without gaps; an unset n compares unequal to the number and fails too.
    require(row.k == LineKind::Ctx && !row.o && row.n == ++lines);
  }

  const std::string_view left = text.substr(0, text.size() / 2);
  const std::string_view right = text.substr(text.size() / 2);
  if (auto pair = compare_pair(left, right)) {
    check_segments(pair->first);
    check_segments(pair->second);
    std::string l, r;
    for (const diff::Segment& s : pair->first) l += s.text;
    for (const diff::Segment& s : pair->second) r += s.text;
    // The joined segments must give each half back byte for byte.
    require(l == left && r == right);
  }
  return 0;
}

}  // namespace qm::diff::fuzz

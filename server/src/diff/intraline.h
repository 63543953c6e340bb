#pragma once
// Intra-line changes: when a file is closed, each run of removed rows is paired
// with the run of added rows right after it, and each similar enough pair gets
// its changed characters marked as segments. Order, kinds and numbers of the
// rows are kept. Pure; runs on the blocking job that parses the diff.
//
// Characters are Unicode scalar values. Pairs are compared with Myers's
// algorithm while they have few differences and with the bit-parallel LCS
// beyond that, so the worst pair costs O(N * M / 64) instead of O((N + M) * D);
// both give a shortest edit script. A pair that cannot reach the similarity
// threshold even if every shared character lined up is skipped before either.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diff/diff_types.h"

namespace qm::diff {

// Lines longer than this (in bytes) are never compared: the cost of a pair grows
// with the product of its length and its number of differences.
inline constexpr std::size_t kMaxCompareBytes = 2000;
// Pairs whose trimmed texts are less similar than this keep plain text.
inline constexpr float kMinSimilarity = 0.6f;

// A file's rows as the parser reads them, before intra-line marking: their
// texts back to back in one buffer and a small record per row. Reading a
// diff then costs no allocation per row; the rows a diff keeps are made from
// these where they are marked, on a helper thread for a large diff.
class PendingRows {
 public:
  void add(LineKind kind, std::optional<std::uint32_t> old_no, std::optional<std::uint32_t> new_no,
           std::string_view text);
  // Room for `rows` more rows, by the doubling rule.
  void make_room(std::size_t rows);
  // Empty again, keeping the memory for the next file.
  void clear() {
    text_.clear();
    rows_.clear();
  }

  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  LineKind kind(std::size_t i) const { return rows_[i].kind; }
  std::string_view text(std::size_t i) const;
  // Row i with its kind and numbers and no text yet.
  Row numbered(std::size_t i) const;

 private:
  struct Pending {
    std::uint64_t end = 0;  // of its text in text_; it begins where the last ended
    std::uint32_t old_no = 0;
    std::uint32_t new_no = 0;
    LineKind kind = LineKind::Ctx;
    bool has_old = false;
    bool has_new = false;
  };
  std::string text_;
  std::vector<Pending> rows_;
};

// The file's rows, one per pending row and in order: each similar
// removed/added pair's texts as segments, every other text plain.
std::vector<Row> word_diff(const PendingRows& pending);

// Segments for one removed/added pair; nothing when the pair keeps plain text
// (too long, or less similar than kMinSimilarity once white space is trimmed
// from both ends).
std::optional<std::pair<std::vector<Segment>, std::vector<Segment>>> compare_pair(
    std::string_view removed, std::string_view added);

// 2 * M / T of the character diff of `a` and `b` (M characters in common, T
// characters in both), in single precision; 1.0 when both are empty.
float similarity_ratio(std::string_view a, std::string_view b);

}  // namespace qm::diff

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

// Marks a file's rows as the parser made them (plain texts): each similar
// removed/added pair's texts become segments; nothing else changes. Gives the
// same rows back.
std::vector<Row> word_diff(std::vector<Row> rows);

// Segments for one removed/added pair; nothing when the pair keeps plain text
// (too long, or less similar than kMinSimilarity once white space is trimmed
// from both ends).
std::optional<std::pair<std::vector<Segment>, std::vector<Segment>>> compare_pair(
    std::string_view removed, std::string_view added);

// 2 * M / T of the character diff of `a` and `b` (M characters in common, T
// characters in both), in single precision; 1.0 when both are empty.
float similarity_ratio(std::string_view a, std::string_view b);

}  // namespace qm::diff

#pragma once
// Longest common subsequence of two character sequences by the bit-parallel
// method (Allison-Dix, Hyyro): 64 cells of the dynamic-programming table per
// machine word, so the cost is O(N * M / 64) whatever the number of
// differences. The intra-line step uses it where Myers's O((N + M) * D) search
// would be slow: long lines with many differences. Pure; safe on any thread.
#include <cstddef>
#include <span>
#include <vector>

#include "diff/myers.h"

namespace qm::diff {

// Length of a longest common subsequence of `a` and `b`.
std::size_t lcs_length(std::span<const char32_t> a, std::span<const char32_t> b);

// Whether the LCS of `a` and `b` is at least `needed`. Stops as soon as the
// columns left cannot make up the difference.
bool lcs_reaches(std::span<const char32_t> a, std::span<const char32_t> b, std::size_t needed);

// A shortest edit script turning `a` into `b`, in the form edit_script gives
// (deletions before insertions between equal runs, neighbours never sharing an
// op). Memory grows with N * M / 64 words.
std::vector<EditRun> lcs_edit_script(std::span<const char32_t> a, std::span<const char32_t> b);

}  // namespace qm::diff

#pragma once
// Myers's O(ND) difference algorithm over sequences of characters (Unicode
// scalar values): the shortest edit script in linear space (middle-snake
// divide and conquer), and a bounded search that only asks whether the edit
// distance stays within a budget. Pure functions; safe on any thread.
//
// Cost grows with (N + M) * D, where D is the number of characters deleted plus
// inserted; callers bound N and M (the intra-line step compares lines of at most
// 2000 bytes).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qm::diff {

enum class EditOp : std::uint8_t { Equal, Delete, Insert };

struct EditRun {
  EditOp op;
  std::size_t length;  // characters, at least 1
  bool operator==(const EditRun&) const = default;
};

// A shortest edit script turning `a` into `b`. Walking the runs visits every
// character of `a` (Equal, Delete) and of `b` (Equal, Insert) once, in order;
// between two Equal runs the deletions come before the insertions, and
// neighbouring runs never share an op.
std::vector<EditRun> edit_script(std::span<const char32_t> a, std::span<const char32_t> b);

// The length of the longest common subsequence of `a` and `b` when their edit
// distance (deletions plus insertions) is at most `max_edits`; nothing
// otherwise. Costs O((N + M) * max_edits) at worst and stops at the budget.
std::optional<std::size_t> common_length_within(std::span<const char32_t> a,
                                                std::span<const char32_t> b, std::size_t max_edits);

}  // namespace qm::diff

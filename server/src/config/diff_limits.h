#pragma once
// DiffLimits: how much of a diff one run may show and how long it may take.
// Config holds one for working-tree diffs and one for commit diffs; the diff
// runs take only this record.
#include <chrono>
#include <cstdint>

namespace qm {

// The largest file content any view returns (Config::max_file_bytes): fixed,
// so every reader of the blob cache reads its values at the same limit.
inline constexpr std::uint64_t kMaxContentBytes = 4194304;

struct DiffLimits {
  std::uint64_t max_files;
  std::uint64_t max_rows;
  std::uint64_t max_file_rows;
  std::chrono::seconds timeout;
  // Most bytes of text shown for one file, the limit of every content view; a
  // file past it (even by one line) is cut there, so no line is held whole.
  std::uint64_t max_file_bytes;
};

}  // namespace qm

#pragma once
// The source tree the code-index benchmarks measure when none is named: a
// synthetic C project of about 4,800 files and 45 MiB, committed once
// (make_c_tree.py, deterministic), of the size of git's own repository.
#include <filesystem>
#include <string>

#include "support/shell.h"

namespace qm::bench {

// Builds it at `dest`, which must not exist yet.
inline void make_c_tree(const std::filesystem::path& dest, int files = 4800) {
  run("python3 " + shell_quote(std::string(QM_BENCH_SUPPORT_DIR) + "/make_c_tree.py") + " " +
      shell_quote(dest.string()) + " " + std::to_string(files));
}

}  // namespace qm::bench

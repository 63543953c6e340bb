#pragma once
// IndexState: one repository's progress row of the index database
// (`repo_index_state`), and its one reader. The index passes write the row;
// everything else only reads it.
//
// Plain database reads on the caller's connection; call from blocking jobs.
#include <cstdint>
#include <optional>
#include <string>

#include "sqlite/connection.h"

namespace qm::index {

struct IndexState {
  // Grows by one after every pass that found new, changed or vanished files,
  // and on every full refresh; caches compare it to tell the tree moved on.
  std::int64_t generation = 0;
  std::int64_t files_total = 0;
  std::int64_t files_indexed = 0;
  std::int64_t bytes_indexed = 0;
  std::int64_t last_scan_ms = 0;
  std::optional<std::string> last_scan_at;  // absent before the first pass ends
  bool partial = false;
  bool first_scan_done = false;

  bool operator==(const IndexState&) const = default;
};

// The row of `repo_id`, mapped by column name. No row gives the zero state, not
// an error, so a missing row and an untouched one look the same. A value of
// another storage class in any column, and every database error, is thrown.
IndexState read_index_state(db::Connection& conn, std::int64_t repo_id);

}  // namespace qm::index

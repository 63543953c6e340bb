#pragma once
// IndexState: one repository's index progress as its `repo_index_state` row
// holds it, and the one reader of that row. Callers compare `generation` to
// tell that the working tree moved on since they last looked.
//
// The reader takes an index-database connection (store/index_db.h) and is
// called from blocking jobs only.
#include <cstdint>
#include <optional>
#include <string>

#include "sqlite/connection.h"

namespace qm::index {

struct IndexState {
  std::int64_t generation = 0;              // +1 per pass that found new, changed or vanished files
  std::int64_t files_total = 0;             // repo_file rows of the repository
  std::int64_t files_indexed = 0;           // those with indexed = 1
  std::int64_t bytes_indexed = 0;           // bytes of stored text, never below 0
  std::int64_t last_scan_ms = 0;            // duration of the last pass
  std::optional<std::string> last_scan_at;  // RFC 3339 end of the last pass
  bool partial = false;                     // the last pass stopped at a limit
  bool first_scan_done = false;             // a full pass has ended at least once

  bool operator==(const IndexState&) const = default;
};

// The repository's state row; the zero state when there is none, so a missing
// row and one that no pass has touched read alike. A column of another storage
// class throws ColumnError; database failures throw SqliteError.
IndexState read_index_state(sqlite::Connection& conn, std::int64_t repo_id);

}  // namespace qm::index

#pragma once
// Dropping what the index database holds for repositories whose rows left the
// main database. Repository ids are reused, so rows left behind here would be
// read as the next repository's files and search text.
//
// Takes an index-database connection (store/index_db.h) and runs on a blocking
// job; SQLite's errors pass through unchanged. Every table keyed by a
// repository id is cleared here, so a new one belongs in this function.
#include <cstdint>
#include <span>

#include "sqlite/connection.h"

namespace qm::index {

// In one transaction: the full-text entries of the repositories' files (by
// their rowid, the file row's id), their file rows and their index state rows.
void forget_repos(sqlite::Connection& conn, std::span<const std::int64_t> repo_ids);

}  // namespace qm::index

#pragma once
// Writes and sums over a repository's `repo_file` rows and its
// `repo_index_state.bytes_indexed`, shared by the index pass and the handlers.
// Every operation takes an index-database connection (store/index_db.h), runs
// on a blocking job, and lets SQLite's error through unchanged (SqliteError;
// ColumnError for a row of the wrong shape); none retries.
#include <cstdint>
#include <span>
#include <vector>

#include "index/scanned_file.h"
#include "sqlite/connection.h"

namespace qm::index {

// Inserts or updates one row per record in one transaction and gives each
// record's row id, in input order. An existing path keeps its id (the rowid of
// its full-text entry), takes the new size and times and goes back to
// indexed = 0; its is_binary, lines and body_bytes stay until the content
// phase reads the file again. Any failure rolls the whole batch back.
std::vector<std::int64_t> upsert_file_rows(sqlite::Connection& conn, std::int64_t repo_id,
                                           std::span<const ScannedFile> files);

// The sum of body_bytes over the repository's rows; 0 when it has none.
std::int64_t sum_body_bytes(sqlite::Connection& conn, std::int64_t repo_id);

// Adds `delta` to bytes_indexed, never going below 0; gives the rows changed
// (0 when the repository has no state row).
std::int64_t adjust_bytes_indexed(sqlite::Connection& conn, std::int64_t repo_id, std::int64_t delta);

// Deletes every file row of the repository and its full-text entries (text by
// row id first, so no entry outlives its row); the state row is left alone.
// Run it inside the caller's transaction. Gives the number of rows deleted.
std::int64_t delete_repo_files(sqlite::Connection& conn, std::int64_t repo_id);

}  // namespace qm::index

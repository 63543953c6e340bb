#pragma once
// The full-text query that names candidate files: paths of a repository whose
// indexed path or text matches an FTS5 MATCH expression, best first. A hit in
// the path weighs four times a hit in the text; equal ranks go by path.
//
// Takes an index-database connection on a blocking job; SQLite's errors (a
// malformed MATCH expression among them) are thrown unchanged.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite/connection.h"

namespace qm::index {

std::vector<std::string> search_paths(sqlite::Connection& conn, std::string_view match_text,
                                      std::int64_t repo_id, std::uint64_t limit);

}  // namespace qm::index

/*
 * Runs one ranked FTS5 query and returns the paths in rank order; bm25 gives better matches
 * smaller values, so ascending order puts them first.
 */
#include "index/path_search.h"

#include <algorithm>
#include <limits>

namespace qm::index {

std::vector<std::string> search_paths(sqlite::Connection& conn, std::string_view match_text,
                                      std::int64_t repo_id, std::uint64_t limit) {
  auto st = conn.prepare(
      "SELECT f.path FROM repo_file_fts JOIN repo_file f ON f.id = repo_file_fts.rowid\n"
      "WHERE repo_file_fts MATCH ?1 AND f.repo_id = ?2\n"
      "ORDER BY bm25(repo_file_fts, 4.0, 1.0), f.path\n"
      "LIMIT ?3");
  // A larger limit would turn negative in the cast, and SQLite reads a negative LIMIT as none.
  constexpr auto max_limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  st.bind_all(match_text, repo_id, static_cast<std::int64_t>(std::min(limit, max_limit)));
  std::vector<std::string> paths;
  while (st.step()) paths.push_back(st.text(0));
  return paths;
}

}  // namespace qm::index

/*
 * Loads one repository's progress row into an IndexState, whose member defaults serve as the
 * answer when the query yields no row.
 */
#include "index/index_state.h"

namespace qm::index {

IndexState read_index_state(sqlite::Connection& conn, std::int64_t repo_id) {
  auto st = conn.prepare("SELECT * FROM repo_index_state WHERE repo_id = ?1");
  st.bind(1, repo_id);
  IndexState s;
  if (!st.step()) return s;
  // Columns are fetched by name, so their order in the table is free.
  s.generation = st.int64("generation");
  s.files_total = st.int64("files_total");
  s.files_indexed = st.int64("files_indexed");
  s.bytes_indexed = st.int64("bytes_indexed");
  s.last_scan_ms = st.int64("last_scan_ms");
  s.last_scan_at = st.opt_text("last_scan_at");
  s.partial = st.boolean("partial");
  s.first_scan_done = st.boolean("first_scan_done");
  return s;
}

}  // namespace qm::index

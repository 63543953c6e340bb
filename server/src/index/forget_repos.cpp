#include "index/forget_repos.h"

#include "sqlite/transaction.h"

namespace qm::index {

void forget_repos(sqlite::Connection& conn, std::span<const std::int64_t> repo_ids) {
  if (repo_ids.empty()) return;
  sqlite::Transaction tx(conn);
  for (const std::int64_t id : repo_ids) {
    // The full-text table has no content of its own: its rows are found
    // through the file rows, so they go first.
    conn.execute(
        "DELETE FROM repo_file_fts WHERE rowid IN (SELECT id FROM repo_file WHERE repo_id = ?1)",
        id);
    conn.execute("DELETE FROM repo_file WHERE repo_id = ?1", id);
    conn.execute("DELETE FROM repo_index_state WHERE repo_id = ?1", id);
  }
  tx.commit();
}

}  // namespace qm::index

#include "index/file_rows.h"

#include "sqlite/transaction.h"

namespace qm::index {

std::vector<std::int64_t> upsert_file_rows(sqlite::Connection& conn, std::int64_t repo_id,
                                           std::span<const ScannedFile> files) {
  std::vector<std::int64_t> ids;
  if (files.empty()) return ids;
  ids.reserve(files.size());
  // The first statement writes anyway, so taking the write lock at the start
  // (the shared Transaction) costs nothing over a deferred begin and can never
  // fail halfway on a lock upgrade.
  sqlite::Transaction tx(conn);
  auto st = conn.prepare(
      "INSERT INTO repo_file (repo_id, path, size, mtime_ns, ctime_ns, is_binary, lines, indexed)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, 0, 0, 0)\n"
      "ON CONFLICT(repo_id, path) DO UPDATE SET\n"
      "  size = excluded.size, mtime_ns = excluded.mtime_ns, ctime_ns = excluded.ctime_ns,\n"
      "  indexed = 0\n"
      "RETURNING id");
  for (const ScannedFile& f : files) {
    st.reset();
    st.bind_all(repo_id, f.path, f.size, f.mtime_ns, f.ctime_ns);
    if (!st.step()) throw sqlite::ColumnError("upsert of " + f.path + " returned no row id");
    ids.push_back(st.int64(0));
    // Finishes the statement, so its write is complete before the next row.
    st.run();
  }
  tx.commit();
  return ids;
}

std::int64_t sum_body_bytes(sqlite::Connection& conn, std::int64_t repo_id) {
  return conn
      .query_int64("SELECT COALESCE(SUM(body_bytes), 0) FROM repo_file WHERE repo_id = ?1", repo_id)
      .value_or(0);
}

std::int64_t adjust_bytes_indexed(sqlite::Connection& conn, std::int64_t repo_id, std::int64_t delta) {
  return conn.execute(
      "UPDATE repo_index_state SET bytes_indexed = MAX(0, bytes_indexed + ?2) WHERE repo_id = ?1",
      repo_id, delta);
}

std::int64_t delete_repo_files(sqlite::Connection& conn, std::int64_t repo_id) {
  conn.execute(
      "DELETE FROM repo_file_fts WHERE rowid IN (SELECT id FROM repo_file WHERE repo_id = ?1)",
      repo_id);
  return conn.execute("DELETE FROM repo_file WHERE repo_id = ?1", repo_id);
}

}  // namespace qm::index

/*
 * Inserts and deletes source rows, looks up their repositories and removes cache folders, with one
 * pooled connection per database job. Rows and folder are separate jobs that no transaction joins,
 * so a caller must handle one succeeding without the other.
 */
#include "api/sources/sources_writes.h"

#include <system_error>

#include "base/api_error.h"
#include "base/timestamp.h"
#include "remote/cache_paths.h"
#include "sqlite/transaction.h"

namespace qm::api::sources {

store::Source insert_source_job(const store::MainDb& db, const std::string& label,
                             const std::string& ssh_host, const std::string& root) {
  auto conn = db.conn();
  conn->execute(
      "INSERT INTO source (kind, label, ssh_host, root, status, stale, created_at) "
      "VALUES (?1, ?2, ?3, ?4, 'unknown', 1, ?5)",
      "ssh", label, ssh_host, root, base::now_rfc3339());
  // The last row id belongs to the connection, so it is read on the one that did the insert.
  auto source = store::source_get(*conn, conn->last_insert_rowid());
  if (!source) throw ApiError::internal("the new source could not be read back");
  return std::move(*source);
}

std::vector<std::int64_t> delete_source_job(const store::MainDb& db, std::int64_t id) {
  auto conn = db.conn();
  // Opened before the checks; both throws below leave before the commit, so nothing is deleted.
  sqlite::Transaction tx(*conn);
  if (!store::source_get(*conn, id)) throw ApiError::not_found("no such source");
  const auto watched =
      conn->query_int64("SELECT COUNT(*) FROM repo WHERE source_id = ?1 AND active = 1", id);
  if (watched.value_or(0) > 0) {
    throw ApiError::conflict("stop watching every repository from this source before deleting it");
  }
  std::vector<std::int64_t> repo_ids;
  {
    // The ids are collected before the delete, and the block ends the statement before the rows it
    // reads are removed.
    auto st = conn->prepare("SELECT id FROM repo WHERE source_id = ?1");
    st.bind(1, id);
    while (st.step()) repo_ids.push_back(st.int64(0));
  }
  conn->execute("DELETE FROM repo WHERE source_id = ?1", id);
  conn->execute("DELETE FROM source WHERE id = ?1", id);
  tx.commit();
  return repo_ids;
}

std::set<std::string> watched_paths_job(const store::MainDb& db, std::int64_t source_id) {
  auto conn = db.conn();
  std::set<std::string> paths;
  for (store::Repo& repo : store::repos_of_source(*conn, source_id)) {
    paths.insert(std::move(repo.rel_path));
  }
  return paths;
}

// Gives inactive rows too, so the caller has to check `active`.
std::optional<store::Repo> repo_by_id_job(const store::MainDb& db, std::int64_t id) {
  auto conn = db.conn();
  auto st = conn->prepare("SELECT * FROM repo WHERE id = ?1");
  st.bind(1, id);
  auto rows = store::rows::collect_repos(st);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::optional<std::string> remove_source_folder_job(const Config& config, std::int64_t source_id) {
  std::error_code ec;
  // With the error_code form, a file system error comes back as text for the caller to log or
  // report.
  std::filesystem::remove_all(remote::source_folder(config, source_id), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return ec.message();
  return std::nullopt;
}

}  // namespace qm::api::sources

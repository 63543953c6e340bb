/*
 * Finds and changes rows of the repo table, and clears branch bases, on a connection the caller
 * passes in. Lookups give an empty optional when no row matches, and the setters do not report an
 * unknown slug. No function here begins a transaction, so a caller that needs several changes to
 * hold together must open one.
 */
#include "store/repo_queries.h"

#include <stdexcept>

#include "base/timestamp.h"

namespace qm::store {

std::optional<Repo> repo_by_slug(sqlite::Connection& conn, std::string_view slug) {
  auto st = conn.prepare("SELECT * FROM repo WHERE slug = ?1");
  st.bind(1, slug);
  if (!st.step()) return std::nullopt;
  return repo_from_row(st);
}

std::optional<Repo> repo_by_folder(sqlite::Connection& conn, std::int64_t source_id,
                                   std::string_view rel_path) {
  auto st = conn.prepare("SELECT * FROM repo WHERE source_id = ?1 AND rel_path = ?2");
  st.bind_all(source_id, rel_path);
  if (!st.step()) return std::nullopt;
  return repo_from_row(st);
}

std::optional<Repo> repo_holding(sqlite::Connection& conn, std::int64_t source_id,
                                 std::string_view rel_path) {
  // The added slash keeps 'app' from holding 'apple/x', and a folder does not hold itself. With
  // repos 'a' and 'a/b', the path 'a/b/c' matches both and the shortest, 'a', wins. Unlike LIKE,
  // substr treats % and _ in folder names as plain characters.
  auto st = conn.prepare(
      "SELECT * FROM repo WHERE source_id = ?1\n"
      "AND substr(?2, 1, length(rel_path) + 1) = rel_path || '/'\n"
      "ORDER BY length(rel_path) LIMIT 1");
  st.bind_all(source_id, rel_path);
  if (!st.step()) return std::nullopt;
  return repo_from_row(st);
}

Repo upsert_repo(sqlite::Connection& conn, std::string_view slug, std::int64_t source_id,
                 std::string_view rel_path, std::string_view display_name) {
  // A known folder keeps its id and created_at, so rows that refer to it stay attached. The
  // conflict clause covers the folder pair alone: a slug already used by another folder still
  // breaks the UNIQUE rule and fails.
  conn.execute(
      "INSERT INTO repo (slug, source_id, rel_path, display_name, active, created_at)\n"
      "VALUES (?1, ?2, ?3, ?4, 1, ?5)\n"
      "ON CONFLICT(source_id, rel_path) DO UPDATE SET\n"
      "slug = excluded.slug,\n"
      "display_name = excluded.display_name,\n"
      "active = 1",
      slug, source_id, rel_path, display_name, base::now_rfc3339());
  auto row = repo_by_folder(conn, source_id, rel_path);
  // The statement above wrote exactly this row on this connection.
  if (!row) throw std::logic_error("the upserted repo row cannot be read back");
  return std::move(*row);
}

void repo_set_inactive(sqlite::Connection& conn, std::string_view slug) {
  conn.execute("UPDATE repo SET active = 0 WHERE slug = ?1", slug);
}

void repo_set_display_name(sqlite::Connection& conn, std::string_view slug, std::string_view name) {
  conn.execute("UPDATE repo SET display_name = ?2 WHERE slug = ?1", slug, name);
}

void repo_set_default_branch_override(sqlite::Connection& conn, std::string_view slug,
                                      const std::optional<std::string>& branch) {
  conn.execute("UPDATE repo SET default_branch_override = ?2 WHERE slug = ?1", slug, branch);
}

void branch_bases_delete(sqlite::Connection& conn, std::int64_t repo_id) {
  conn.execute("DELETE FROM branch_base WHERE repo_id = ?1", repo_id);
}

}  // namespace qm::store

/*
 * Turns rows of repo and source into records and runs the small shared statements over those
 * tables and the branch tables. Single-row lookups step once and give nothing when no row comes,
 * while the list functions pass their statement to a collector, which applies the same mapper to
 * each row. The mappers read columns by name, so they depend on the names in the schema but not on
 * column order.
 */
#include "store/rows.h"

#include "base/timestamp.h"

namespace qm::store {

// The match is case-sensitive, so "SSH" gives local, and writing that value back through to_text
// would store "local" in its place.
SourceKind parse_source_kind(std::string_view text) {
  return text == "ssh" ? SourceKind::ssh : SourceKind::local;
}

std::string_view to_text(SourceKind kind) { return kind == SourceKind::ssh ? "ssh" : "local"; }

Repo repo_from_row(const sqlite::Statement& row) {
  Repo r;
  r.id = row.int64("id");
  r.slug = row.text("slug");
  r.source_id = row.int64("source_id");
  r.rel_path = row.text("rel_path");
  r.display_name = row.text("display_name");
  r.active = row.int64("active") != 0;
  r.created_at = row.text("created_at");
  r.default_branch_override = row.opt_text("default_branch_override");
  return r;
}

Source source_from_row(const sqlite::Statement& row) {
  Source s;
  s.kind = parse_source_kind(row.text("kind"));
  s.status = parse_source_status(row.text("status"));
  s.id = row.int64("id");
  s.label = row.text("label");
  s.ssh_host = row.opt_text("ssh_host");
  s.root = row.text("root");
  s.stale = row.int64("stale") != 0;
  s.last_connected_at = row.opt_text("last_connected_at");
  s.last_error = row.opt_text("last_error");
  return s;
}

// The NOT clause leaves out the folder's own row, so a folder can keep its slug. If folder "a" of
// source 1 holds "app", asking for (1, "a") counts 0 and gives false, while (1, "b") counts 1 and
// gives true. Inactive rows count too, because they still occupy the slug under the UNIQUE
// constraint.
bool repo_slug_taken(sqlite::Connection& conn, std::string_view slug, std::int64_t source_id,
                     std::string_view rel_path) {
  auto n = conn.query_int64(
      "SELECT COUNT(*) FROM repo\n"
      "WHERE slug = ?1 AND NOT (source_id = ?2 AND rel_path = ?3)",
      slug, source_id, rel_path);
  return n.value_or(0) > 0;
}

std::vector<Repo> repos_of_source(sqlite::Connection& conn, std::int64_t source_id) {
  auto st = conn.prepare(
      "SELECT * FROM repo WHERE active = 1 AND source_id = ?1\n"
      "ORDER BY created_at, display_name COLLATE NOCASE");
  st.bind(1, source_id);
  return rows::collect_repos(st);
}

std::optional<Source> source_get(sqlite::Connection& conn, std::int64_t id) {
  auto st = conn.prepare("SELECT * FROM source WHERE id = ?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return source_from_row(st);
}

std::vector<Source> sources_list(sqlite::Connection& conn) {
  auto st = conn.prepare("SELECT * FROM source ORDER BY id");
  return rows::collect_sources(st);
}

void source_set_status(sqlite::Connection& conn, std::int64_t id, SourceStatus status, bool stale,
                       const std::optional<std::string>& last_error, bool reached) {
  // Status, stale and last_error are overwritten on each call, so the caller must pass the full
  // new state. The current time is bound either way, but the CASE keeps the old last_connected_at
  // when `reached` is false.
  conn.execute(
      "UPDATE source SET status = ?2, stale = ?3, last_error = ?4,\n"
      "last_connected_at = CASE WHEN ?5 THEN ?6 ELSE last_connected_at END\n"
      "WHERE id = ?1",
      id, to_text(status), stale, last_error, reached, base::now_rfc3339());
}

std::optional<std::string> branch_base_get(sqlite::Connection& conn, std::int64_t repo_id,
                                           std::string_view branch) {
  return conn.query_text("SELECT base FROM branch_base WHERE repo_id = ?1 AND branch = ?2", repo_id,
                         branch);
}

std::optional<BranchDescription> branch_description_get(sqlite::Connection& conn, std::int64_t repo_id,
                                                        std::string_view branch) {
  auto st = conn.prepare(
      "SELECT body, author, updated_at FROM branch_description\n"
      "WHERE repo_id = ?1 AND branch = ?2");
  st.bind_all(repo_id, branch);
  if (!st.step()) return std::nullopt;
  return BranchDescription{st.text("body"), st.text("author"), st.text("updated_at")};
}

// The WHERE on the update makes late or repeated reports harmless. With 100 stored, a touch at 100
// or 90 changes no row and gives false, and one at 101 updates the row and gives true; a first
// touch inserts and also gives true.
bool branch_activity_touch(sqlite::Connection& conn, std::int64_t repo_id, std::string_view branch,
                           std::int64_t touched_at_ms) {
  return conn.execute(
             "INSERT INTO branch_activity (repo_id, branch, touched_at) VALUES (?1, ?2, ?3)\n"
             "ON CONFLICT(repo_id, branch) DO UPDATE SET touched_at = excluded.touched_at\n"
             "WHERE excluded.touched_at > branch_activity.touched_at",
             repo_id, branch, touched_at_ms) > 0;
}

namespace rows {

std::vector<Repo> collect_repos(sqlite::Statement& st) { return collect<Repo>(st, repo_from_row); }

std::vector<Source> collect_sources(sqlite::Statement& st) { return collect<Source>(st, source_from_row); }

// Reading by position lets callers select a column of any name, provided the wanted one comes
// first.
std::vector<std::string> collect_strings(sqlite::Statement& st) {
  return collect<std::string>(st, [](const sqlite::Statement& r) { return r.text(0); });
}

}  // namespace rows

}  // namespace qm::store

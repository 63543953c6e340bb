/*
 * Reads and writes the rows of workstream_project through a connection the caller passes in,
 * keeping no state between calls. Rows become Project values in project_from_row, both for a
 * single read and, through rows::collect_projects, for the list with its ticket counts. Creating
 * and updating return the value built in memory instead of reading the row back. Only deletion
 * changes tickets, and it opens its own transaction for that.
 */
#include "workstreams/projects.h"

#include "base/id.h"
#include "base/timestamp.h"
#include "base/whitespace.h"
#include "sqlite/transaction.h"

namespace qm::workstreams {

std::optional<Project> get_project(sqlite::Connection& conn, std::string_view id) {
  auto st = conn.prepare("SELECT * FROM workstream_project WHERE id = ?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return project_from_row(st);
}

// The sort key p.id <> 'inbox' is 0 for the inbox and 1 for the rest, which puts the inbox first.
std::vector<ProjectListItem> list_projects(sqlite::Connection& conn) {
  // The counts come from the ticket table's index on project_id: no query per project.
  auto st = conn.prepare(
      "SELECT p.id, p.name, p.color, p.created_at,"
      " (SELECT count(*) FROM workstream_ticket t WHERE t.project_id = p.id) AS ticket_count,"
      " (SELECT count(*) FROM workstream_ticket t WHERE t.project_id = p.id"
      "  AND t.status <> 'done') AS open_count "
      "FROM workstream_project p ORDER BY p.id <> 'inbox', p.created_at");
  return rows::collect_projects(st);
}

Project create_project(sqlite::Connection& conn, std::string_view name,
                       const std::optional<std::string>& color) {
  Project p;
  p.name = std::string(name);
  if (color) {
    p.color = *color;
  } else {
    // The remainder wraps round the seven colours: with 9 projects stored, 9 % 7 = 2 picks
    // "#d8a24a".
    const auto n = conn.query_int64("SELECT count(*) FROM workstream_project").value_or(0);
    p.color = std::string(kProjectPalette[static_cast<std::size_t>(n) % kProjectPalette.size()]);
  }
  p.id = base::new_id();
  p.created_at = base::now_rfc3339();
  conn.execute(
      "INSERT INTO workstream_project (id, name, color, created_at) VALUES (?1, ?2, ?3, ?4)", p.id,
      p.name, p.color, p.created_at);
  return p;
}

std::optional<Project> update_project(sqlite::Connection& conn, std::string_view id,
                                      const std::optional<std::string>& name,
                                      const std::optional<std::string>& color) {
  // Starts from the stored row, so a field not given, or a blank name, is written back with its
  // old value.
  auto project = get_project(conn, id);
  if (!project) return std::nullopt;
  if (name) {
    const std::string_view trimmed = base::trim_unicode_whitespace(*name);
    if (!trimmed.empty()) project->name = std::string(trimmed);
  }
  if (color) project->color = *color;
  conn.execute("UPDATE workstream_project SET name = ?2, color = ?3 WHERE id = ?1", id,
               project->name, project->color);
  return project;
}

bool delete_project(sqlite::Connection& conn, std::string_view id) {
  // One transaction spans check, move and delete, so a throw from the delete also undoes the move.
  sqlite::Transaction tx(conn);
  if (conn.query_int64("SELECT count(*) FROM workstream_project WHERE id = ?1", id).value_or(0) ==
      0) {
    return false;  // rolled back by tx
  }
  // The ticket table restricts deletes of a project still referred to, so the
  // move must come first.
  conn.execute("UPDATE workstream_ticket SET project_id = ?2 WHERE project_id = ?1", id, kInboxId);
  conn.execute("DELETE FROM workstream_project WHERE id = ?1", id);
  tx.commit();
  return true;
}

}  // namespace qm::workstreams

namespace qm::workstreams::rows {

// The counts are read by column name, so a query passed here must keep the aliases ticket_count
// and open_count.
std::vector<workstreams::ProjectListItem> collect_projects(sqlite::Statement& st) {
  std::vector<workstreams::ProjectListItem> out;
  while (st.step()) {
    out.push_back(
        {workstreams::project_from_row(st), st.int64("ticket_count"), st.int64("open_count")});
  }
  return out;
}

}  // namespace qm::workstreams::rows

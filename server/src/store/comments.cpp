#include "store/comments.h"

#include <sqlite3.h>

#include "base/timestamp.h"
#include "store/anchor_ctx.h"
#include "store/fresh_id.h"
#include "store/rows.h"

namespace qm::db::comments {
namespace {

constexpr std::string_view kInsert =
    "INSERT INTO comment (id, repo_id, view_kind, view_key, branch, file_path, side, line,\n"
    "                     anchor_text, anchor_ctx, orphaned, resolved, body, author,\n"
    "                     created_at, updated_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 0, 0, ?11, ?12, ?13, ?13)";

// Any odd anchor_ctx reads as empty, a value of another SQL type included; a
// missing column still fails the row.
std::string anchor_ctx_of(const Statement& row) {
  const int col = row.column_index("anchor_ctx");
  if (sqlite3_column_type(row.handle(), col) != SQLITE_TEXT) return "[]";
  return read_anchor_ctx(row.text(col));
}

bool is_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

bool is_valid_client_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  for (char c : id) {
    if (!is_id_byte(c)) return false;
  }
  return true;
}

std::string insert_comment(Connection& conn, std::int64_t repo_id, const NewComment& comment,
                           const std::optional<std::string>& author, std::string_view now) {
  auto st = conn.prepare(kInsert);
  auto insert = [&](const std::string& id) {
    st.reset();
    st.bind_all(id, repo_id, view_kind_text(comment.view.kind), comment.view.key,
                comment.view.branch, comment.file, comment.side, comment.line, comment.anchor_text,
                comment.anchor_ctx, comment.body, author, now);
    st.run();
  };
  if (comment.client_id && is_valid_client_id(*comment.client_id)) {
    insert(*comment.client_id);
    return *comment.client_id;
  }
  return insert_with_fresh_id(insert);
}

std::optional<Comment> get_comment(Connection& conn, std::string_view id) {
  auto st = conn.prepare("SELECT * FROM comment WHERE id = ?1");
  st.bind_all(id);
  if (!st.step()) return std::nullopt;
  return comment_from_row(st);
}

std::optional<std::int64_t> comment_repo_id(Connection& conn, std::string_view id) {
  return conn.query_int64("SELECT repo_id FROM comment WHERE id = ?1", id);
}

void set_orphaned(Connection& conn, std::string_view id, bool orphaned) {
  conn.execute("UPDATE comment SET orphaned = ?2 WHERE id = ?1", id, orphaned);
}

void set_resolved(Connection& conn, std::string_view id, bool resolved) {
  conn.execute("UPDATE comment SET resolved = ?2, updated_at = ?3 WHERE id = ?1", id, resolved,
               base::now_rfc3339());
}

void update_body(Connection& conn, std::string_view id, std::string_view body,
                 std::string_view now) {
  conn.execute("UPDATE comment SET body = ?2, updated_at = ?3 WHERE id = ?1", id, body, now);
}

void delete_comment(Connection& conn, std::string_view id) {
  conn.execute("DELETE FROM comment WHERE id = ?1", id);
}

std::vector<Comment> list_repo_comments(Connection& conn, std::int64_t repo_id) {
  auto st = conn.prepare("SELECT * FROM comment WHERE repo_id = ?1 ORDER BY created_at");
  st.bind_all(repo_id);
  return rows::collect_comments(st);
}

std::vector<Comment> list_view_comments(Connection& conn, std::int64_t repo_id,
                                        std::string_view kind, std::string_view key) {
  auto st = conn.prepare(
      "SELECT * FROM comment WHERE repo_id = ?1 AND view_kind = ?2 AND view_key = ?3\n"
      "ORDER BY created_at");
  st.bind_all(repo_id, kind, key);
  return rows::collect_comments(st);
}

Comment comment_from_row(const Statement& row) {
  Comment c;
  c.view.kind = view_kind_from_str(row.text("view_kind")).value_or(ViewKind::Branch);
  c.view.key = row.text("view_key");
  c.view.branch = row.opt_text("branch");
  c.view_label = view_label(c.view);
  c.id = row.text("id");
  c.file = row.text("file_path");
  c.side = row.text("side");
  c.line = row.opt_int64("line");
  c.anchor_text = row.text("anchor_text");
  c.anchor_ctx = anchor_ctx_of(row);
  c.orphaned = row.int64("orphaned") != 0;
  c.resolved = row.int64("resolved") != 0;
  c.body = row.text("body");
  c.author = row.opt_text("author");
  c.created_at = row.text("created_at");
  c.updated_at = row.text("updated_at");
  return c;
}

}  // namespace qm::db::comments

namespace qm::db::rows {

std::vector<comments::Comment> collect_comments(Statement& st) {
  return collect<comments::Comment>(st, comments::comment_from_row);
}

}  // namespace qm::db::rows

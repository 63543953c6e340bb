/*
 * Reads and writes the rows of the comment table. Lists are streamed: a query is prepared and
 * bound, then visit_rows decodes each row into one reused Comment and passes it to the visitor. A
 * single comment is decoded by the same column reader, so both routes treat odd values alike.
 * Changes address a comment by its id, and an id that matches no row is not reported.
 */
#include "store/comments.h"

#include <sqlite3.h>

#include "base/timestamp.h"
#include "store/anchor_ctx.h"
#include "store/fresh_id.h"
#include "store/rows.h"

namespace qm::store {
namespace {

// A new comment starts neither orphaned nor resolved, and ?13 fills both timestamps, so they begin
// equal. The numbering must match the argument order of bind_all in insert_comment.
constexpr std::string_view kInsert =
    "INSERT INTO comment (id, repo_id, view_kind, view_key, branch, file_path, side, line,\n"
    "                     anchor_text, anchor_ctx, orphaned, resolved, body, author,\n"
    "                     created_at, updated_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 0, 0, ?11, ?12, ?13, ?13)";

// The text of a column without a copy of its own, valid until the statement
// moves on; a value of another SQL type fails as Statement::text does.
std::string_view text_of(const sqlite::Statement& row, int col) {
  // The type is checked before the text is fetched, because sqlite3_column_text would quietly
  // convert a number, and the reported type is no longer dependable after a conversion.
  if (sqlite3_column_type(row.handle(), col) != SQLITE_TEXT) (void)row.text(col);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(row.handle(), col));
  // The length comes from SQLite and is asked for after the text pointer, so it describes the same
  // UTF-8 form and keeps embedded zero bytes.
  return {p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(row.handle(), col))};
}

void assign_opt_text(const sqlite::Statement& row, int col, std::optional<std::string>& out) {
  if (row.is_null(col)) {
    out.reset();
  } else if (out) {
    // Assigning into the existing string keeps its capacity from row to row; a null in between
    // discards it.
    out->assign(text_of(row, col));
  } else {
    out.emplace(text_of(row, col));
  }
}

// The columns of a "SELECT *" on comment, looked up by name once per statement.
class CommentColumns {
 public:
  explicit CommentColumns(const sqlite::Statement& row)
      : id_(row.column_index("id")),
        view_kind_(row.column_index("view_kind")),
        view_key_(row.column_index("view_key")),
        branch_(row.column_index("branch")),
        file_(row.column_index("file_path")),
        side_(row.column_index("side")),
        line_(row.column_index("line")),
        anchor_text_(row.column_index("anchor_text")),
        anchor_ctx_(row.column_index("anchor_ctx")),
        orphaned_(row.column_index("orphaned")),
        resolved_(row.column_index("resolved")),
        body_(row.column_index("body")),
        author_(row.column_index("author")),
        created_at_(row.column_index("created_at")),
        updated_at_(row.column_index("updated_at")) {}

  // Fills `c` in place, reusing the room of its texts.
  void read(const sqlite::Statement& row, Comment& c) const {
    // An unknown kind reads as Branch instead of failing the whole list. `c` may still hold the
    // previous row, so every field has to be overwritten, nulls included.
    c.view.kind = view_kind_from_str(text_of(row, view_kind_)).value_or(ViewKind::Branch);
    c.view.key.assign(text_of(row, view_key_));
    assign_opt_text(row, branch_, c.view.branch);
    // Derived from the view, so kind, key and branch must already be those of this row.
    c.view_label = view_label(c.view);
    c.id.assign(text_of(row, id_));
    c.file.assign(text_of(row, file_));
    c.side.assign(text_of(row, side_));
    c.line = row.opt_int64(line_);
    c.anchor_text.assign(text_of(row, anchor_text_));
    // Any odd anchor_ctx reads as empty, a value of another SQL type included.
    if (sqlite3_column_type(row.handle(), anchor_ctx_) == SQLITE_TEXT) {
      assign_anchor_ctx(text_of(row, anchor_ctx_), c.anchor_ctx);
    } else {
      c.anchor_ctx.assign("[]");
    }
    c.orphaned = row.int64(orphaned_) != 0;
    c.resolved = row.int64(resolved_) != 0;
    c.body.assign(text_of(row, body_));
    assign_opt_text(row, author_, c.author);
    c.created_at.assign(text_of(row, created_at_));
    c.updated_at.assign(text_of(row, updated_at_));
  }

 private:
  int id_, view_kind_, view_key_, branch_, file_, side_, line_, anchor_text_, anchor_ctx_,
      orphaned_, resolved_, body_, author_, created_at_, updated_at_;
};

}  // namespace

// The Comment given to the visitor is overwritten by the next row, so a visitor must copy whatever
// it wants to keep.
void visit_rows(sqlite::Statement& st, const CommentVisitor& visit) {
  std::optional<CommentColumns> columns;
  Comment c;
  while (st.step()) {
    // Looked up at the first row, so an empty result costs no name lookups.
    if (!columns) columns.emplace(st);
    columns->read(st, c);
    visit(c);
  }
}

namespace {

// Comments with an equal created_at come in no fixed order, since nothing breaks the tie.
sqlite::Statement repo_list(sqlite::Connection& conn, std::int64_t repo_id) {
  auto st = conn.prepare("SELECT * FROM comment WHERE repo_id = ?1 ORDER BY created_at");
  st.bind_all(repo_id);
  return st;
}

sqlite::Statement view_list(sqlite::Connection& conn, std::int64_t repo_id, std::string_view kind,
                    std::string_view key) {
  auto st = conn.prepare(
      "SELECT * FROM comment WHERE repo_id = ?1 AND view_kind = ?2 AND view_key = ?3\n"
      "ORDER BY created_at");
  st.bind_all(repo_id, kind, key);
  return st;
}

// Explicit ASCII ranges keep the answer independent of the locale.
bool is_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

// Accepts 8 to 64 bytes: "a1b2-c3d" passes with exactly 8, while "abc_1234" fails on the
// underscore.
bool is_valid_client_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  for (char c : id) {
    if (!is_id_byte(c)) return false;
  }
  return true;
}

// A well-formed client id is used as it is, and an insert that fails with it is not retried under
// another. A missing or malformed one is no error: a fresh id is used instead, so callers must go
// by the returned id.
std::string insert_comment(sqlite::Connection& conn, std::int64_t repo_id, const NewComment& comment,
                           const std::optional<std::string>& author, std::string_view now) {
  auto st = conn.prepare(kInsert);
  auto insert = [&](const std::string& id) {
    // The statement is shared by every call of this lambda, and SQLite refuses new bindings on a
    // statement that has been stepped and not reset.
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

std::optional<Comment> get_comment(sqlite::Connection& conn, std::string_view id) {
  auto st = conn.prepare("SELECT * FROM comment WHERE id = ?1");
  st.bind_all(id);
  if (!st.step()) return std::nullopt;
  // Copies the row out while `st` is still on it, so the result outlives the statement.
  return comment_from_row(st);
}

std::optional<std::int64_t> comment_repo_id(sqlite::Connection& conn, std::string_view id) {
  return conn.query_int64("SELECT repo_id FROM comment WHERE id = ?1", id);
}

// Leaves updated_at alone, unlike set_resolved and update_body.
void set_orphaned(sqlite::Connection& conn, std::string_view id, bool orphaned) {
  conn.execute("UPDATE comment SET orphaned = ?2 WHERE id = ?1", id, orphaned);
}

// Takes the time from the clock itself, whereas update_body stores the time its caller passes.
void set_resolved(sqlite::Connection& conn, std::string_view id, bool resolved) {
  conn.execute("UPDATE comment SET resolved = ?2, updated_at = ?3 WHERE id = ?1", id, resolved,
               base::now_rfc3339());
}

void update_body(sqlite::Connection& conn, std::string_view id, std::string_view body,
                 std::string_view now) {
  conn.execute("UPDATE comment SET body = ?2, updated_at = ?3 WHERE id = ?1", id, body, now);
}

void delete_comment(sqlite::Connection& conn, std::string_view id) {
  conn.execute("DELETE FROM comment WHERE id = ?1", id);
}

// The visitor runs while the SELECT is still open. If it changes comments through the same
// connection, SQLite does not define whether later rows show the change.
void visit_repo_comments(sqlite::Connection& conn, std::int64_t repo_id, const CommentVisitor& visit) {
  auto st = repo_list(conn, repo_id);
  visit_rows(st, visit);
}

void visit_view_comments(sqlite::Connection& conn, std::int64_t repo_id, std::string_view kind,
                         std::string_view key, const CommentVisitor& visit) {
  auto st = view_list(conn, repo_id, kind, key);
  visit_rows(st, visit);
}

// The conditions must stay the same as in view_list, or the count and the list would disagree.
// COUNT(*) yields a row even when nothing matches, so the zero normally comes from the query
// itself.
std::int64_t count_view_comments(sqlite::Connection& conn, std::int64_t repo_id, std::string_view kind,
                                 std::string_view key) {
  return conn
      .query_int64(
          "SELECT COUNT(*) FROM comment WHERE repo_id = ?1 AND view_kind = ?2 AND view_key = ?3",
          repo_id, kind, key)
      .value_or(0);
}

// Needs a statement whose last step() produced a row. The column names are looked up on each call,
// so long lists are better read through visit_rows.
Comment comment_from_row(const sqlite::Statement& row) {
  Comment c;
  CommentColumns(row).read(row, c);
  return c;
}

}  // namespace qm::store

#pragma once
// The comment table: a note on one line (or a whole file) of one view of a
// repository, pinned to the text of its line (anchor_text, anchor_ctx) so that
// a client can flag it orphaned when history moves underneath it.
//
// Plain functions over a connection the caller holds, on the caller's blocking
// job; none opens a transaction, so callers compose them inside theirs. SQLite
// failures are thrown unchanged (SqliteError); a row that does not fit throws
// ColumnError. A missing row is not an error for the reads that give an
// optional; the updates and the delete do nothing for an unknown id (callers
// check ownership first).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/view.h"
#include "sqlite/connection.h"

namespace qm::store {

// One comment, fields in the order of its JSON form. It carries no repository
// id; comment_repo_id tells the owner.
struct Comment {
  std::string id;
  View view;
  std::string file;
  std::string side;  // "old", "new", "ctx" or "file", as stored
  std::optional<std::int64_t> line;
  std::string anchor_text;
  std::string anchor_ctx;  // canonical JSON text of an array (store/anchor_ctx.h)
  bool orphaned = false;
  bool resolved = false;
  std::string body;
  std::optional<std::string> author;
  std::string created_at;
  std::string updated_at;
  std::string view_label;  // derived from view, never stored
};

// What an insert stores. anchor_ctx is already the canonical text of an array
// (the request layer turns whatever JSON the client sent into it).
struct NewComment {
  View view;
  std::string file;
  std::string side;
  std::optional<std::int64_t> line;
  std::string body;
  std::string anchor_text;
  std::string anchor_ctx = "[]";
  std::optional<std::string> client_id;
};

// 8 to 64 bytes, each an ASCII letter, digit or "-".
bool is_valid_client_id(std::string_view id);

// Inserts with created_at = updated_at = now, orphaned and resolved 0. The id
// is client_id when it is valid, else a fresh id (store/fresh_id.h; a clash
// draws another). A valid client_id that is taken fails on the primary key.
// Gives the id.
std::string insert_comment(sqlite::Connection& conn, std::int64_t repo_id, const NewComment& comment,
                           const std::optional<std::string>& author, std::string_view now);

std::optional<Comment> get_comment(sqlite::Connection& conn, std::string_view id);
std::optional<std::int64_t> comment_repo_id(sqlite::Connection& conn, std::string_view id);

// updated_at stays.
void set_orphaned(sqlite::Connection& conn, std::string_view id, bool orphaned);
// updated_at becomes a timestamp taken here.
void set_resolved(sqlite::Connection& conn, std::string_view id, bool resolved);
void update_body(sqlite::Connection& conn, std::string_view id, std::string_view body,
                 std::string_view now);
// Its review links and reply thread go by cascade.
void delete_comment(sqlite::Connection& conn, std::string_view id);

// A repository's or a view's comments, oldest first (equal times in no defined
// order), handed row by row to `visit`, which sees one record reused from row
// to row (valid during the call only): a list of thousands of wide
// comments then costs no allocation per row and no copy beyond its writer's.
using CommentVisitor = std::function<void(const Comment&)>;
void visit_repo_comments(sqlite::Connection& conn, std::int64_t repo_id, const CommentVisitor& visit);
void visit_view_comments(sqlite::Connection& conn, std::int64_t repo_id, std::string_view kind,
                         std::string_view key, const CommentVisitor& visit);
// How many rows the view's list holds (read from the index alone).
std::int64_t count_view_comments(sqlite::Connection& conn, std::int64_t repo_id, std::string_view kind,
                                 std::string_view key);
// Every row of a "SELECT *" on comment, the same way.
void visit_rows(sqlite::Statement& st, const CommentVisitor& visit);

// The current row of a "SELECT *" on comment, by column name. An unknown
// view_kind (a merge review's "merge") reads as branch; a bad anchor_ctx reads
// as "[]"; only a missing column or a NULL or mistyped NOT NULL value fails.
Comment comment_from_row(const sqlite::Statement& row);

}  // namespace qm::store

#pragma once
// Writing a person's comments: creation (safe to retry with the page's
// client_id), changes and deletion, each on one connection of the caller's
// blocking job. Refusals are ApiErrors; SQLite failures are thrown unchanged
// for the caller's mapping (busy 503, else 500).
//
// Creation joins the comment to its stream's active review, starting one
// (which adopts the view's loose comments) when the stream has none, in one
// immediate transaction, so two creations on one stream never start two
// reviews. The client_id is looked up before the transaction (a retry writes
// nothing and takes no lock) and again inside it: a page that resends while
// its first send waits on the write lock gets the stored comment, not a
// primary-key failure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sqlite/connection.h"
#include "store/comments.h"

namespace qm::reviews {

// A PATCH: absent members leave their part alone.
struct CommentChanges {
  std::optional<std::string> body;
  std::optional<bool> resolved;
  std::optional<bool> orphaned;
};

// The checks a creation makes before any database work, in this order:
// a working view ("this view cannot be commented on — its content can change
// between requests"), a blank body ("comment body cannot be empty"), a
// client_id given but malformed ("client_id must be 8–64 letters, digits, or
// dashes"). All 400.
void check_new_comment(const store::NewComment& comment);

// The comment as stored: this repository's comment with the client_id when
// there is one, else the new comment. A client_id taken by another
// repository's comment fails on the primary key.
store::Comment create_comment(sqlite::Connection& conn, std::int64_t repo_id,
                              const store::NewComment& comment);

// Applies body (refused when blank, before anything is written), resolved and
// orphaned in that order, in one transaction: a failure between them leaves the
// comment as it was. Gives the comment after.
// 404 "comment not found" for an id that is not this repository's.
store::Comment update_comment(sqlite::Connection& conn, std::int64_t repo_id, std::string_view id,
                              const CommentChanges& changes);

// 404 "comment not found" for an id that is not this repository's.
void delete_comment(sqlite::Connection& conn, std::int64_t repo_id, std::string_view id);

}  // namespace qm::reviews

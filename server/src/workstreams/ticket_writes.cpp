/*
 * Changes stored tickets and hands back what the database then holds. The routines that return a
 * ticket open a transaction first, check that the ticket exists, write, read it back through
 * get_ticket and only then commit, so a failure on the way leaves without a commit. change_status
 * and add_entry both go through set_status, which keeps status and claim consistent but opens no
 * transaction itself. add_entry also looks for an earlier copy of the same request before it
 * inserts anything.
 */
#include "workstreams/ticket_writes.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "base/timestamp.h"
#include "base/whitespace.h"
#include "sqlite/transaction.h"
#include "workstreams/projects.h"
#include "workstreams/tickets.h"

namespace qm::workstreams {

namespace {

bool ticket_exists(sqlite::Connection& conn, std::string_view id) {
  return conn.query_int64("SELECT 1 FROM workstream_ticket WHERE id = ?1", id).has_value();
}

// The ticket as this transaction sees it; it was there when the transaction
// began and nothing else writes until the commit.
Ticket read_back(sqlite::Connection& conn, std::string_view id) {
  auto ticket = get_ticket(conn, id);
  if (!ticket) throw std::runtime_error("ticket " + std::string(id) + " vanished inside its write");
  // The move is needed because *ticket is an lvalue: a plain return would copy the whole timeline.
  return std::move(*ticket);
}

}  // namespace

// The time is passed in so that add_entry can give the entry and its ticket the same timestamp.
void set_status(sqlite::Connection& conn, std::string_view id, TicketStatus status, std::string_view now) {
  if (status == TicketStatus::in_progress) {
    conn.execute("UPDATE workstream_ticket SET status = ?2, updated_at = ?3 WHERE id = ?1", id,
                 to_text(status), now);
  } else {
    // Status and lock columns change in one statement, so no row is left with a claim under
    // another status.
    conn.execute(
        "UPDATE workstream_ticket SET status = ?2, updated_at = ?3, lock_agent_id = NULL, "
        "lock_acquired_at = NULL, lock_expires_at = NULL WHERE id = ?1",
        id, to_text(status), now);
  }
}

std::optional<Ticket> change_status(sqlite::Connection& conn, std::string_view id, TicketStatus status) {
  sqlite::Transaction tx(conn);
  // set_status does not report a missing row, so without this check an unknown id would end in the
  // exception of read_back instead of an empty result.
  if (!ticket_exists(conn, id)) return std::nullopt;
  set_status(conn, id, status, base::now_rfc3339());
  Ticket ticket = read_back(conn, id);
  tx.commit();
  return ticket;
}

std::optional<Ticket> edit_ticket(sqlite::Connection& conn, std::string_view id, const TicketEdit& edit) {
  sqlite::Transaction tx(conn);
  auto row = conn.prepare("SELECT * FROM workstream_ticket WHERE id = ?1");
  row.bind(1, id);
  if (!row.step()) return std::nullopt;
  // Only the ticket's own columns are needed for the merge; the timeline is loaded later by
  // read_back.
  Ticket t = ticket_from_row(row);
  // Ends the read before the same row is updated; t owns its strings and does not depend on the
  // statement.
  row.reset();

  if (edit.title) {
    const std::string_view title = base::trim_unicode_whitespace(*edit.title);
    // "  Fix login " is stored as "Fix login", while "   " trims to nothing and keeps the old
    // title.
    if (!title.empty()) t.title = std::string(title);
  }
  // A given but empty list clears the labels; only an absent one keeps them.
  if (edit.labels) t.labels = *edit.labels;
  if (edit.project_id && get_project(conn, *edit.project_id)) t.project_id = *edit.project_id;
  if (edit.position) t.position = *edit.position;

  const std::string now = base::now_rfc3339();
  // Writes all four merged fields, changed or not, which is sound because they were read in this
  // same transaction.
  conn.execute(
      "UPDATE workstream_ticket SET title = ?2, labels = ?3, project_id = ?4, position = ?5, "
      "updated_at = ?6 WHERE id = ?1",
      id, t.title, nlohmann::json(t.labels).dump(), t.project_id, t.position, now);
  // The ticket row has no body column: its text lives in the issue entry that create_ticket
  // inserts. An empty body counts as given and overwrites the text.
  if (edit.body) {
    conn.execute("UPDATE workstream_entry SET body = ?2 WHERE ticket_id = ?1 AND kind = 'issue'",
                 id, *edit.body);
  }
  Ticket stored = read_back(conn, id);
  tx.commit();
  return stored;
}

std::optional<TicketStatus> status_after_entry(std::optional<TicketStatus> requested,
                                               EntryAuthor author, EntryKind kind,
                                               std::optional<TicketStatus> current) {
  // Comes first so that an explicit choice wins: an agent's report sent with done leaves the
  // ticket done, not waiting_user.
  if (requested) return requested;
  if (author == EntryAuthor::agent && kind == EntryKind::report) return TicketStatus::waiting_user;
  // An empty current compares unequal to waiting_user, so it needs no separate test.
  if (author == EntryAuthor::user && current == TicketStatus::waiting_user) {
    return TicketStatus::open;
  }
  return std::nullopt;
}

namespace {

bool same_artifact(const ArtifactInput& sent, const Artifact& stored) {
  // An id decides alone. Without one, the stored id was generated at insertion and is unknown to
  // the sender, so the descriptive fields are compared instead.
  if (sent.id) return *sent.id == stored.id;
  return sent.type == stored.type && sent.name == stored.name && sent.url == stored.url;
}

// The entry of ticket `id` that an earlier sending of `entry` stored, found by
// the first artifact id it carries; none when there is no such entry or it
// differs in anything the request gives.
std::optional<TicketEntry> stored_copy(sqlite::Connection& conn, std::string_view id,
                                       const NewEntry& entry) {
  const auto first = std::find_if(entry.artifacts.begin(), entry.artifacts.end(),
                                  [](const ArtifactInput& a) { return a.id.has_value(); });
  // An entry without artifact ids cannot be recognised, so sending it twice stores two entries.
  if (first == entry.artifacts.end()) return std::nullopt;
  const auto holder =
      conn.query_text("SELECT entry_id FROM workstream_artifact WHERE id = ?1", *first->id);
  if (!holder) return std::nullopt;
  const std::optional<Ticket> ticket = get_ticket(conn, id);
  if (!ticket) return std::nullopt;
  for (const TicketEntry& e : ticket->entries) {
    // If the holder belongs to another ticket, no entry matches and the result is empty;
    // insert_entries then refuses the id.
    if (e.id != *holder) continue;
    if (e.author != entry.author || e.author_id != entry.author_id || e.kind != entry.kind ||
        e.body != entry.body || e.artifacts.size() != entry.artifacts.size()) {
      return std::nullopt;
    }
    // The sizes are already equal, so it is enough to look for each sent artifact among the stored
    // ones, in whatever order they come.
    for (const ArtifactInput& sent : entry.artifacts) {
      if (std::none_of(e.artifacts.begin(), e.artifacts.end(),
                       [&](const Artifact& a) { return same_artifact(sent, a); })) {
        return std::nullopt;
      }
    }
    return e;
  }
  return std::nullopt;
}

}  // namespace

std::optional<AddedEntry> add_entry(sqlite::Connection& conn, std::string_view id, const NewEntry& entry) {
  sqlite::Transaction tx(conn);
  // Serves as the existence check and supplies the status before the entry, which the hand-off
  // rules need.
  const auto stored_status =
      conn.query_text("SELECT status FROM workstream_ticket WHERE id = ?1", id);
  if (!stored_status) return std::nullopt;
  // Must run before insert_entries, which would throw ArtifactAlreadyAttached for the ids of a
  // repeated request.
  if (std::optional<TicketEntry> earlier = stored_copy(conn, id, entry)) {
    Ticket ticket = read_back(conn, id);
    tx.commit();
    return AddedEntry{std::move(ticket), std::move(*earlier), true};
  }
  const std::string now = base::now_rfc3339();
  const std::string entry_id = insert_entries(conn, id, entry.author, entry.author_id, entry.kind,
                                              entry.body, entry.artifacts, now);
  // The raw text is parsed strictly, unlike in ticket_from_row, so an unknown status is not taken
  // for open here.
  const auto next =
      status_after_entry(entry.status, entry.author, entry.kind, parse_status(*stored_status));
  if (next) {
    // An agent's report on an in_progress ticket, for example, moves it to waiting_user and
    // releases the claim.
    set_status(conn, id, *next, now);
  } else {
    conn.execute("UPDATE workstream_ticket SET updated_at = ?2 WHERE id = ?1", id, now);
  }
  Ticket ticket = read_back(conn, id);
  tx.commit();

  const auto it = std::find_if(ticket.entries.begin(), ticket.entries.end(),
                               [&](const TicketEntry& e) { return e.id == entry_id; });
  if (it == ticket.entries.end()) {
    throw std::runtime_error("entry " + entry_id + " missing from its ticket's timeline");
  }
  // Copied, not moved, because the ticket is returned too and its timeline must stay whole.
  TicketEntry added = *it;
  return AddedEntry{std::move(ticket), std::move(added)};
}

bool delete_ticket(sqlite::Connection& conn, std::string_view id) {
  // A single statement is atomic by itself, cascaded deletions included, so no explicit
  // transaction is opened.
  return conn.execute("DELETE FROM workstream_ticket WHERE id = ?1", id) > 0;
}

}  // namespace qm::workstreams

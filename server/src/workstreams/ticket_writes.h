#pragma once
// Changes to a ticket that exists: its status, an edit of its fields, a new
// timeline entry with the hand-off rules between user and agents, deletion.
//
// The claim rule of these writes: in_progress is the only status under which a
// ticket keeps its claim. Every change to another status clears the three lock
// columns; a change to in_progress leaves them exactly as they were (it neither
// makes a claim nor removes one). Edits and entries that change no status leave
// the claim alone.
//
// Every routine takes a connection the caller holds and runs on the caller's
// blocking job. Each write is one "BEGIN IMMEDIATE" transaction that reads what
// it decides on, writes, and reads the ticket back before it commits, so the
// reply is what was stored and two writers never interleave on one ticket.
// SQLite failures are thrown unchanged; "no such ticket" is an empty result.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite/connection.h"
#include "workstreams/records.h"

namespace qm::workstreams {

// The one UPDATE of a status change: status and updated_at, and the claim
// cleared unless `status` is in_progress. Does not look whether a row changed.
void set_status(sqlite::Connection& conn, std::string_view id, TicketStatus status, std::string_view now);

// Sets the status (written even when it is the present one); none when there is
// no such ticket.
std::optional<Ticket> change_status(sqlite::Connection& conn, std::string_view id, TicketStatus status);

// The fields an edit may give; an absent one stays as it is.
struct TicketEdit {
  std::optional<std::string> title;  // trimmed here; a blank one changes nothing
  std::optional<std::string> body;   // every issue entry's text, as given
  std::optional<std::vector<std::string>> labels;
  std::optional<std::string> project_id;  // ignored when no such project
  std::optional<double> position;
};

// Merges `edit` into the stored ticket and writes title, labels, project and
// position with a new updated_at (an empty edit moves only updated_at); the
// status, the claim and created_at never change. Read, merge and write are one
// transaction, so of two racing edits neither drops the other's fields. None
// when there is no such ticket.
std::optional<Ticket> edit_ticket(sqlite::Connection& conn, std::string_view id, const TicketEdit& edit);

// The status a new entry leaves its ticket in, by the first rule that fits:
//   a status given in the request       that status
//   an agent's report                   waiting_user (also from backlog and done)
//   a user's entry on waiting_user      open
//   anything else                       none: status and claim stay
// `current` is none for a stored text outside the list, which fits no rule.
std::optional<TicketStatus> status_after_entry(std::optional<TicketStatus> requested,
                                               EntryAuthor author, EntryKind kind,
                                               std::optional<TicketStatus> current);

struct NewEntry {
  EntryAuthor author = EntryAuthor::user;
  std::optional<std::string> author_id;
  EntryKind kind = EntryKind::note;
  std::string body;
  std::optional<TicketStatus> status;
  std::vector<ArtifactInput> artifacts;
};

struct AddedEntry {
  Ticket ticket;
  TicketEntry entry;
  bool replayed = false;  // an earlier identical request had stored it; nothing changed
};

// Stores the entry and its artifacts, applies status_after_entry (the claim
// rule above), and gives the ticket and the entry as stored; the entry's
// created_at is the ticket's new updated_at. None when there is no such ticket.
//
// Artifact ids make a request with uploads recognisable when it is sent again
// (an agent retrying a report whose first attempt was stored but whose reply
// was lost): when an entry of this ticket already holds the request's uploads
// and has the same author, author id, kind, body and artifacts, that entry is
// given back unchanged and `replayed` is set; no status rule runs again. Any
// other use of a stored artifact id throws ArtifactAlreadyAttached (tickets.h)
// and stores nothing.
std::optional<AddedEntry> add_entry(sqlite::Connection& conn, std::string_view id, const NewEntry& entry);

// Removes the ticket, its entries and their artifact rows (the foreign keys
// cascade); uploaded files stay. False when there was no such ticket.
bool delete_ticket(sqlite::Connection& conn, std::string_view id);

}  // namespace qm::workstreams

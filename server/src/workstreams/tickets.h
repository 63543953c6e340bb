#pragma once
// Reading and creating workstream tickets: one ticket with its timeline, the
// timelines of a list of tickets, the board's filtered list, a new entry with
// its artifacts, and a new ticket with its opening issue entry.
//
// Every routine takes a connection the caller holds and runs on the caller's
// blocking job. SQLite failures are thrown unchanged (SqliteError), a row that
// does not fit its record throws ColumnError; the route maps them to replies.
//
// Reads open no transaction: inside a caller's transaction they see its writes,
// outside one each statement sees the database as of its own start, so a list
// may miss an entry committed between its queries. Writes of more than one
// statement take the write lock at their start ("BEGIN IMMEDIATE"), so they
// wait for another writer up to the busy time-out instead of failing at once
// once they have read.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite/connection.h"
#include "workstreams/records.h"

namespace qm::workstreams {

// The ticket with its whole timeline, or none.
std::optional<Ticket> get_ticket(sqlite::Connection& conn, std::string_view id);

// Fills every ticket's entries, each with its artifacts, oldest first, in two
// statements whatever the number of tickets and entries (each binds its ids as
// one JSON array, so no parameter limit applies). Ticket order is kept.
void attach_entries(sqlite::Connection& conn, std::vector<Ticket>& tickets);

// An artifact id can belong to one entry only: an upload descriptor sent a
// second time, or twice in one request, is refused before anything is written.
// The text names the artifact, since the caller sees only that.
class ArtifactAlreadyAttached : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes one entry and its artifacts' rows; gives the entry's id. Runs inside
// the caller's transaction: a failure leaves the caller to roll the entry back
// with it. Throws ArtifactAlreadyAttached, writing nothing, when an artifact's
// id is already stored or listed twice.
std::string insert_entries(sqlite::Connection& conn, std::string_view ticket_id, EntryAuthor author,
                           const std::optional<std::string>& author_id, EntryKind kind,
                           std::string_view body, const std::vector<ArtifactInput>& artifacts,
                           std::string_view created_at);

struct TicketFilter {
  std::optional<TicketStatus> status;
  // Only open tickets that an agent may claim now: unlocked, or whose lock
  // expired no later than `now` (texts compared byte by byte).
  bool available = false;
  std::optional<std::string> project_id;
};

// The board in position order, filtered, with the timelines of the tickets
// kept: three statements in all.
std::vector<Ticket> list_tickets(sqlite::Connection& conn, const TicketFilter& filter,
                                 std::string_view now);

struct NewTicket {
  std::string title;  // already trimmed and not empty
  std::string body;
  std::vector<std::string> labels;
  std::optional<std::string> project_id;  // none or unknown: "inbox"
  EntryAuthor author = EntryAuthor::user;
  std::optional<std::string> author_id;
  std::vector<ArtifactInput> artifacts;
};

// Creates the ticket, open and unclaimed, last on the whole board (largest
// position + 1), with one issue entry; gives it as stored. Only a project that
// is not there files to "inbox": a failed lookup fails the creation.
Ticket create_ticket(sqlite::Connection& conn, const NewTicket& ticket);

}  // namespace qm::workstreams

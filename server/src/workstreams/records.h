#pragma once
// The workstream board's records as the main database holds them: tickets with
// their claim and timeline, timeline entries, artifacts, projects; the text
// forms of their enumerations; and the row readers that turn a statement's
// current row into a record.
//
// Reading a row is lenient about texts and strict about storage types: a status,
// kind, author or artifact type outside its list reads as its fallback (open,
// note, user, file) and labels that are not a JSON array of strings read as
// fewer or no labels, because rows written by older builds or by hand must
// still show; a missing column or a value of the wrong SQL type throws
// ColumnError, which fails the whole statement. Plain values, no I/O.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sqlite/statement.h"

namespace qm::workstreams {

enum class TicketStatus { open, in_progress, waiting_user, backlog, done };
enum class EntryAuthor { user, agent };
enum class EntryKind { issue, progress, report, feedback, note };
enum class ArtifactType { image, file, link };

std::string_view to_text(TicketStatus status);
std::string_view to_text(EntryAuthor author);
std::string_view to_text(EntryKind kind);
std::string_view to_text(ArtifactType type);

// Texts in a request: exact, case-sensitive, untrimmed; nothing when the text
// is not one of the list.
std::optional<TicketStatus> parse_status(std::string_view text);
std::optional<EntryKind> parse_kind(std::string_view text);
std::optional<EntryAuthor> parse_author(std::string_view text);
// Exactly "agent" is agent, every other text user; exactly "image" and "link"
// are those types, every other text file. The same in requests and rows.
EntryAuthor author_from_text(std::string_view text);
ArtifactType artifact_type_from_text(std::string_view text);

// The current claim. A row has one only when all three lock columns are set.
struct TicketLock {
  std::string agent_id;
  std::string acquired_at;
  std::string expires_at;
};

struct Artifact {
  std::string id;
  ArtifactType type = ArtifactType::file;
  std::string name;
  std::string url;
  std::optional<std::string> mime;
  std::optional<std::int64_t> size;
  std::string created_at;
};

struct TicketEntry {
  std::string id;
  std::string ticket_id;
  EntryAuthor author = EntryAuthor::user;
  std::optional<std::string> author_id;
  EntryKind kind = EntryKind::note;
  std::string body;
  std::vector<Artifact> artifacts;  // created_at order
  std::string created_at;
};

struct Ticket {
  std::string id;
  std::string title;
  TicketStatus status = TicketStatus::open;
  std::string project_id;
  std::vector<std::string> labels;
  std::optional<TicketLock> lock;
  std::vector<TicketEntry> entries;  // oldest first; empty until attached
  double position = 0;
  std::string created_at;
  std::string updated_at;
};

// An artifact as a request names it. Without id and created_at the stored row
// takes a new id and its entry's creation time; an upload's descriptor carries
// both, so passing it back keeps them.
struct ArtifactInput {
  std::string url;
  ArtifactType type = ArtifactType::file;
  std::string name;
  std::optional<std::string> id;
  std::optional<std::string> mime;
  std::optional<std::int64_t> size;
  std::optional<std::string> created_at;
};

struct Project {
  std::string id;
  std::string name;
  std::string color;
  std::string created_at;
};

// A project with the counts of the project list: every ticket, and those not done.
struct ProjectListItem {
  Project project;
  std::int64_t ticket_count = 0;
  std::int64_t open_count = 0;
};

// The labels column: the string elements of a JSON array, in order; any other
// element is dropped, and text that is not a JSON array gives no labels.
std::vector<std::string> parse_labels(std::string_view text);

// Column positions of a statement's rows, found by name once so that a long
// list does not search the names again for every row. Made from a prepared
// statement (names are known before the first step); ColumnError when one of
// the record's columns is missing.
struct TicketColumns {
  explicit TicketColumns(const sqlite::Statement& st);
  int id, title, status, project_id, labels, lock_agent_id, lock_acquired_at, lock_expires_at,
      position, created_at, updated_at;
};
struct EntryColumns {
  explicit EntryColumns(const sqlite::Statement& st);
  int id, ticket_id, author, author_id, kind, body, created_at;
};
struct ArtifactColumns {
  explicit ArtifactColumns(const sqlite::Statement& st);
  int entry_id, type, id, name, url, mime, size, created_at;
};

// The current row of a "SELECT *" over workstream_ticket, with no entries.
Ticket ticket_from_row(const sqlite::Statement& row, const TicketColumns& columns);
Ticket ticket_from_row(const sqlite::Statement& row);
// A row of workstream_entry, with no artifacts.
TicketEntry entry_from_row(const sqlite::Statement& row, const EntryColumns& columns);
// A row of workstream_artifact: the owning entry's id and the artifact.
std::pair<std::string, Artifact> artifact_from_row(const sqlite::Statement& row,
                                                   const ArtifactColumns& columns);
// Columns "id", "name", "color", "created_at", each text (a NULL fails).
Project project_from_row(const sqlite::Statement& row);

}  // namespace qm::workstreams

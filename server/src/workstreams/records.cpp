/*
 * Maps enumerations to their stored texts and back, and builds records from the current row of a
 * SQLite statement. A caller reading a list makes the matching column object from the prepared
 * statement once, then passes it with each stepped row to the reader, which copies the values out.
 * Texts go through the parse functions on the way in, with a fallback chosen by the reader, and
 * through to_text on the way out. Timelines and artifact lists are left empty here for
 * attach_entries to fill.
 */
#include "workstreams/records.h"

#include <array>
#include <nlohmann/json.hpp>

namespace qm::workstreams {

namespace {

// Read in both directions, by parse_status and to_text. The count must match the rows: a larger
// one would leave a pair with an empty name and the value open, so empty text would parse as a
// status.
constexpr std::array<std::pair<std::string_view, TicketStatus>, 5> kStatuses{{
    {"open", TicketStatus::open},
    {"in_progress", TicketStatus::in_progress},
    {"waiting_user", TicketStatus::waiting_user},
    {"backlog", TicketStatus::backlog},
    {"done", TicketStatus::done},
}};

// The texts are also spelled out in SQL, as 'issue' is in edit_ticket, so a changed spelling has
// to be changed there and in stored rows too.
constexpr std::array<std::pair<std::string_view, EntryKind>, 5> kKinds{{
    {"issue", EntryKind::issue},
    {"progress", EntryKind::progress},
    {"report", EntryKind::report},
    {"feedback", EntryKind::feedback},
    {"note", EntryKind::note},
}};

template <class E, std::size_t N>
std::optional<E> find_value(const std::array<std::pair<std::string_view, E>, N>& table,
                            std::string_view text) {
  for (const auto& [name, value] : table) {
    if (name == text) return value;
  }
  return std::nullopt;
}

// The view returned points at a string literal of the table, so it stays valid for the whole run.
template <class E, std::size_t N>
std::string_view find_text(const std::array<std::pair<std::string_view, E>, N>& table, E value) {
  for (const auto& [name, v] : table) {
    if (v == value) return name;
  }
  // Reached only by a value without a row in the table; the caller then gets an empty text, not an
  // error.
  return {};
}

}  // namespace

std::string_view to_text(TicketStatus status) { return find_text(kStatuses, status); }
std::string_view to_text(EntryKind kind) { return find_text(kKinds, kind); }
std::string_view to_text(EntryAuthor author) {
  return author == EntryAuthor::agent ? "agent" : "user";
}
std::string_view to_text(ArtifactType type) {
  switch (type) {
    case ArtifactType::image:
      return "image";
    case ArtifactType::link:
      return "link";
    // Shares the final return with values outside the enumeration, and without a default label a
    // compiler can warn about an enumerator not handled here.
    case ArtifactType::file:
      break;
  }
  return "file";
}

std::optional<TicketStatus> parse_status(std::string_view text) {
  return find_value(kStatuses, text);
}
std::optional<EntryKind> parse_kind(std::string_view text) { return find_value(kKinds, text); }
// The strict counterpart of author_from_text: "bot" gives nothing here but user there, so a caller
// can refuse it.
std::optional<EntryAuthor> parse_author(std::string_view text) {
  if (text == "user") return EntryAuthor::user;
  if (text == "agent") return EntryAuthor::agent;
  return std::nullopt;
}

EntryAuthor author_from_text(std::string_view text) {
  return text == "agent" ? EntryAuthor::agent : EntryAuthor::user;
}

ArtifactType artifact_type_from_text(std::string_view text) {
  if (text == "image") return ArtifactType::image;
  if (text == "link") return ArtifactType::link;
  return ArtifactType::file;
}

std::vector<std::string> parse_labels(std::string_view text) {
  std::vector<std::string> labels;
  if (text == "[]") return labels;  // most tickets: no parse needed
  // With exceptions off, malformed text yields a discarded value, so one bad labels column cannot
  // abort the reading of a list.
  const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_array()) return labels;  // a parse failure is "discarded", not an array
  labels.reserve(value.size());
  for (const auto& item : value) {
    // For example, ["a", 3, "b"] gives a and b; without the test, get would throw on the number.
    if (item.is_string()) labels.push_back(item.get<std::string>());
  }
  return labels;
}

// The positions hold only for the statement they were looked up in, or one with the same column
// order.
TicketColumns::TicketColumns(const sqlite::Statement& st)
    : id(st.column_index("id")),
      title(st.column_index("title")),
      status(st.column_index("status")),
      project_id(st.column_index("project_id")),
      labels(st.column_index("labels")),
      lock_agent_id(st.column_index("lock_agent_id")),
      lock_acquired_at(st.column_index("lock_acquired_at")),
      lock_expires_at(st.column_index("lock_expires_at")),
      position(st.column_index("position")),
      created_at(st.column_index("created_at")),
      updated_at(st.column_index("updated_at")) {}

EntryColumns::EntryColumns(const sqlite::Statement& st)
    : id(st.column_index("id")),
      ticket_id(st.column_index("ticket_id")),
      author(st.column_index("author")),
      author_id(st.column_index("author_id")),
      kind(st.column_index("kind")),
      body(st.column_index("body")),
      created_at(st.column_index("created_at")) {}

ArtifactColumns::ArtifactColumns(const sqlite::Statement& st)
    : entry_id(st.column_index("entry_id")),
      type(st.column_index("type")),
      id(st.column_index("id")),
      name(st.column_index("name")),
      url(st.column_index("url")),
      mime(st.column_index("mime")),
      size(st.column_index("size")),
      created_at(st.column_index("created_at")) {}

Ticket ticket_from_row(const sqlite::Statement& row, const TicketColumns& c) {
  Ticket t;
  t.id = row.text(c.id);
  t.title = row.text(c.title);
  t.status = parse_status(row.text(c.status)).value_or(TicketStatus::open);
  t.project_id = row.text(c.project_id);
  t.labels = parse_labels(row.text(c.labels));
  auto agent = row.opt_text(c.lock_agent_id);
  auto acquired = row.opt_text(c.lock_acquired_at);
  auto expires = row.opt_text(c.lock_expires_at);
  // A partly filled claim reads as no claim: with an agent and an acquisition time but a NULL
  // expiry, lock stays empty and list_tickets can count an open ticket as available.
  if (agent && acquired && expires) {
    t.lock = TicketLock{std::move(*agent), std::move(*acquired), std::move(*expires)};
  }
  t.position = row.real(c.position);
  t.created_at = row.text(c.created_at);
  t.updated_at = row.text(c.updated_at);
  return t;
}

// Searches the column names on each call, which suits a single row as in get_ticket; loops should
// use the overload above.
Ticket ticket_from_row(const sqlite::Statement& row) { return ticket_from_row(row, TicketColumns(row)); }

TicketEntry entry_from_row(const sqlite::Statement& row, const EntryColumns& c) {
  TicketEntry e;
  e.id = row.text(c.id);
  e.ticket_id = row.text(c.ticket_id);
  e.author = author_from_text(row.text(c.author));
  e.author_id = row.opt_text(c.author_id);
  e.kind = parse_kind(row.text(c.kind)).value_or(EntryKind::note);
  e.body = row.text(c.body);
  e.created_at = row.text(c.created_at);
  return e;
}

// Artifact has no field for its owner, so the entry id travels beside it and attach_entries uses
// it to find the entry.
std::pair<std::string, Artifact> artifact_from_row(const sqlite::Statement& row, const ArtifactColumns& c) {
  Artifact a;
  a.id = row.text(c.id);
  a.type = artifact_type_from_text(row.text(c.type));
  a.name = row.text(c.name);
  a.url = row.text(c.url);
  a.mime = row.opt_text(c.mime);
  a.size = row.opt_int64(c.size);
  a.created_at = row.text(c.created_at);
  return {row.text(c.entry_id), std::move(a)};
}

Project project_from_row(const sqlite::Statement& row) {
  return Project{row.text("id"), row.text("name"), row.text("color"), row.text("created_at")};
}

}  // namespace qm::workstreams

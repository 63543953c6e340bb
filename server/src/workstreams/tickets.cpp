#include "workstreams/tickets.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "base/id.h"
#include "base/timestamp.h"
#include "sqlite/transaction.h"
#include "workstreams/projects.h"

namespace qm::workstreams {

namespace {

// A JSON array of the ids for json_each. Ids are stored text of any bytes, so
// only what JSON itself forbids is escaped and every other byte passes as it
// is: SQLite's reader gives back exactly the text that was stored.
template <class Range, class Id>
std::string id_array(const Range& items, Id id_of) {
  std::string out = "[";
  for (const auto& item : items) {
    if (out.size() > 1) out.push_back(',');
    out.push_back('"');
    for (char ch : std::string_view(id_of(item))) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(ch);
      } else if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out.append(buf);
      } else {
        out.push_back(ch);
      }
    }
    out.push_back('"');
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::optional<Ticket> get_ticket(sqlite::Connection& conn, std::string_view id) {
  auto st = conn.prepare("SELECT * FROM workstream_ticket WHERE id = ?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  std::vector<Ticket> one;
  one.push_back(ticket_from_row(st));
  attach_entries(conn, one);
  return std::move(one.front());
}

void attach_entries(sqlite::Connection& conn, std::vector<Ticket>& tickets) {
  if (tickets.empty()) return;
  std::unordered_map<std::string_view, std::size_t> ticket_at;
  ticket_at.reserve(tickets.size());
  for (std::size_t i = 0; i < tickets.size(); ++i) ticket_at.emplace(tickets[i].id, i);

  auto entries_st = conn.prepare(
      "SELECT * FROM workstream_entry WHERE ticket_id IN (SELECT value FROM json_each(?1)) "
      "ORDER BY ticket_id, created_at");
  entries_st.bind(1, id_array(tickets, [](const Ticket& t) -> const std::string& { return t.id; }));
  const EntryColumns entry_columns(entries_st);
  // A ticket's entries come in one run (the order is by ticket): each run is
  // gathered, then moved to its ticket at once, so every timeline is allocated
  // once at its own size.
  std::vector<TicketEntry> run;
  std::size_t run_ticket = tickets.size();
  std::size_t entry_count = 0;
  auto end_run = [&] {
    if (run.empty()) return;
    auto& timeline = tickets[run_ticket].entries;
    timeline.reserve(timeline.size() + run.size());
    for (TicketEntry& e : run) timeline.push_back(std::move(e));
    run.clear();
  };
  while (entries_st.step()) {
    TicketEntry e = entry_from_row(entries_st, entry_columns);
    const auto it = ticket_at.find(e.ticket_id);
    if (it == ticket_at.end()) continue;  // the query names only these tickets
    if (it->second != run_ticket) {
      end_run();
      run_ticket = it->second;
    }
    run.push_back(std::move(e));
    ++entry_count;
  }
  end_run();
  if (entry_count == 0) return;

  // Every entry is in its final place now; the map holds views of their ids.
  std::unordered_map<std::string_view, TicketEntry*> entry_at;
  entry_at.reserve(entry_count);
  std::vector<std::string_view> entry_ids;
  entry_ids.reserve(entry_count);
  for (Ticket& t : tickets) {
    for (TicketEntry& e : t.entries) {
      entry_at.emplace(e.id, &e);
      entry_ids.push_back(e.id);
    }
  }

  auto artifacts_st = conn.prepare(
      "SELECT * FROM workstream_artifact WHERE entry_id IN (SELECT value FROM json_each(?1)) "
      "ORDER BY created_at");
  artifacts_st.bind(1, id_array(entry_ids, [](std::string_view id) { return id; }));
  const ArtifactColumns artifact_columns(artifacts_st);
  while (artifacts_st.step()) {
    auto [entry_id, artifact] = artifact_from_row(artifacts_st, artifact_columns);
    if (const auto it = entry_at.find(entry_id); it != entry_at.end()) {
      it->second->artifacts.push_back(std::move(artifact));
    }
  }
}

std::string insert_entries(sqlite::Connection& conn, std::string_view ticket_id, EntryAuthor author,
                           const std::optional<std::string>& author_id, EntryKind kind,
                           std::string_view body, const std::vector<ArtifactInput>& artifacts,
                           std::string_view created_at) {
  // Checked before the first insert so that the refusal names the artifact
  // instead of surfacing as a constraint failure.
  std::set<std::string_view> listed;
  for (const ArtifactInput& a : artifacts) {
    if (!a.id) continue;
    const std::string named = "artifact '" + a.name + "' (" + *a.id + ")";
    if (!listed.insert(*a.id).second) {
      throw ArtifactAlreadyAttached(named + " is listed twice");
    }
    if (conn.query_int64("SELECT COUNT(*) FROM workstream_artifact WHERE id = ?1", *a.id)
            .value_or(0) > 0) {
      throw ArtifactAlreadyAttached(named +
                                    " is already attached to an earlier entry; upload the file "
                                    "again to attach it to another one");
    }
  }
  const std::string entry_id = base::new_id();
  conn.execute(
      "INSERT INTO workstream_entry (id, ticket_id, author, author_id, kind, body, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      entry_id, ticket_id, to_text(author), author_id, to_text(kind), body, created_at);
  if (artifacts.empty()) return entry_id;
  auto st = conn.prepare(
      "INSERT INTO workstream_artifact (id, entry_id, type, name, url, mime, size, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  for (const ArtifactInput& a : artifacts) {
    const std::string id = a.id ? *a.id : base::new_id();
    const std::string_view at = a.created_at ? std::string_view(*a.created_at) : created_at;
    st.reset();
    st.bind_all(id, entry_id, to_text(a.type), a.name, a.url, a.mime, a.size, at);
    st.run();
  }
  return entry_id;
}

std::vector<Ticket> list_tickets(sqlite::Connection& conn, const TicketFilter& filter,
                                 std::string_view now) {
  auto st = conn.prepare("SELECT * FROM workstream_ticket ORDER BY position ASC");
  const TicketColumns columns(st);
  std::vector<Ticket> kept;
  while (st.step()) {
    Ticket t = ticket_from_row(st, columns);
    if (filter.status && t.status != *filter.status) continue;
    if (filter.project_id && t.project_id != *filter.project_id) continue;
    if (filter.available) {
      // std::string comparison is the byte order SQLite uses for the same
      // texts in the claim queries, a prefix counting as smaller.
      const bool claimable = t.status == TicketStatus::open &&
                             (!t.lock || std::string_view(t.lock->expires_at) <= now);
      if (!claimable) continue;
    }
    kept.push_back(std::move(t));
  }
  attach_entries(conn, kept);
  return kept;
}

Ticket create_ticket(sqlite::Connection& conn, const NewTicket& ticket) {
  const std::string now = base::now_rfc3339();
  const std::string id = base::new_id();
  const std::string labels = nlohmann::json(ticket.labels).dump();

  // The write lock is taken before anything is read: the position read below
  // cannot be overtaken, and the project found cannot be deleted before the
  // insert refers to it.
  sqlite::Transaction tx(conn);
  std::string project_id(kInboxId);
  if (ticket.project_id && get_project(conn, *ticket.project_id)) project_id = *ticket.project_id;
  auto max_st = conn.prepare("SELECT COALESCE(MAX(position), 0) + 1 FROM workstream_ticket");
  max_st.step();
  const double position = max_st.real(0);
  conn.execute(
      "INSERT INTO workstream_ticket (id, title, status, project_id, labels, position, created_at, "
      "updated_at) VALUES (?1, ?2, 'open', ?3, ?4, ?5, ?6, ?6)",
      id, ticket.title, project_id, labels, position, now);
  insert_entries(conn, id, ticket.author, ticket.author_id, EntryKind::issue, ticket.body,
                 ticket.artifacts, now);
  tx.commit();

  auto stored = get_ticket(conn, id);
  if (!stored) throw std::runtime_error("the new ticket " + id + " was gone when read back");
  return std::move(*stored);
}

}  // namespace qm::workstreams

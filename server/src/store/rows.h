#pragma once
// The records several subsystems read from the main database's repo and source
// tables, their row mappers, the small statements over repo, source and the
// branch tables that more than one handler needs, and the collectors that turn
// a statement's rows into a list.
//
// Every routine takes a connection the caller already holds and runs on the
// caller's blocking job. None opens a transaction: a caller that needs
// atomicity wraps the call in its own (db/transaction.h). SQLite failures are
// thrown unchanged (SqliteError); a row that does not fit its record throws
// ColumnError. Mapping either to a reply is the caller's work (to_api_error).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/source_status.h"
#include "sqlite/connection.h"

namespace qm::store {

enum class SourceKind { local, ssh };

// Exactly "ssh" is ssh; any other text is local.
SourceKind parse_source_kind(std::string_view text);
std::string_view to_text(SourceKind kind);

// One row of repo (section_revision is read by the branch sections on their own).
struct Repo {
  std::int64_t id = 0;
  std::string slug;
  std::int64_t source_id = 0;
  std::string rel_path;
  std::string display_name;
  bool active = false;
  std::string created_at;
  std::optional<std::string> default_branch_override;
};

// One row of source, without created_at.
struct Source {
  std::int64_t id = 0;
  SourceKind kind = SourceKind::local;
  std::string label;
  std::optional<std::string> ssh_host;
  std::string root;
  SourceStatus status = SourceStatus::unknown;
  bool stale = false;
  std::optional<std::string> last_connected_at;
  std::optional<std::string> last_error;
};

struct BranchDescription {
  std::string body;
  std::string author;
  std::string updated_at;
};

// Mappers of the current row of a "SELECT *" over repo or source, by column name.
Repo repo_from_row(const sqlite::Statement& row);
Source source_from_row(const sqlite::Statement& row);

// True when another repository (active or not) than the one at
// (source_id, rel_path) uses `slug`.
bool repo_slug_taken(sqlite::Connection& conn, std::string_view slug, std::int64_t source_id,
                     std::string_view rel_path);
// Active repositories of a source, oldest first, ties by display name ignoring ASCII case.
std::vector<Repo> repos_of_source(sqlite::Connection& conn, std::int64_t source_id);
std::optional<Source> source_get(sqlite::Connection& conn, std::int64_t id);
// Every source by id, the local source first.
std::vector<Source> sources_list(sqlite::Connection& conn);
// Records the outcome of reaching a source; `reached` also stamps
// last_connected_at with the current time. An unknown id changes nothing.
void source_set_status(sqlite::Connection& conn, std::int64_t id, SourceStatus status, bool stale,
                       const std::optional<std::string>& last_error, bool reached);
std::optional<std::string> branch_base_get(sqlite::Connection& conn, std::int64_t repo_id,
                                           std::string_view branch);
std::optional<BranchDescription> branch_description_get(sqlite::Connection& conn, std::int64_t repo_id,
                                                        std::string_view branch);
// Moves the branch's activity time forward (or records it); false when the
// stored time was equal or later and nothing changed.
bool branch_activity_touch(sqlite::Connection& conn, std::int64_t repo_id, std::string_view branch,
                           std::int64_t touched_at_ms);

namespace rows {

// Steps `st` to the end, mapping every row; the first failure is thrown, never
// a partial list.
template <class T, class Map>
std::vector<T> collect(sqlite::Statement& st, Map map) {
  std::vector<T> out;
  while (st.step()) out.push_back(map(st));
  return out;
}

std::vector<Repo> collect_repos(sqlite::Statement& st);
std::vector<Source> collect_sources(sqlite::Statement& st);
// Column 0 of every row as text.
std::vector<std::string> collect_strings(sqlite::Statement& st);

}  // namespace rows

}  // namespace qm::store

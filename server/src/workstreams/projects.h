#pragma once
// Workstream projects: the board's own grouping of tickets. The project
// "inbox" is built in: it takes the tickets filed without a project and those
// of a deleted project, and it is never deleted (refusing that is the route's
// work, a plain comparison with kInboxId).
//
// Every routine takes a connection the caller holds and runs on the caller's
// blocking job; SQLite failures and rows that do not fit are thrown unchanged.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite/connection.h"
#include "workstreams/records.h"

namespace qm::workstreams {

inline constexpr std::string_view kInboxId = "inbox";

// Colours of new projects that name none, by the number of projects before it.
inline constexpr std::array<std::string_view, 7> kProjectPalette = {
    "#7c5cff", "#23a06b", "#d8a24a", "#e0607e", "#4d8bfd", "#37b3c4", "#b46bd6"};

std::optional<Project> get_project(sqlite::Connection& conn, std::string_view id);

// Every project with its counts in one statement: "inbox" first, then by
// created_at compared as text.
std::vector<ProjectListItem> list_projects(sqlite::Connection& conn);

// Inserts a project named `name` (already trimmed, not empty) with `color` as
// given, or the palette's colour for the current number of projects. The count
// and the insert are two statements: two projects made at once may share a
// colour, which is harmless.
Project create_project(sqlite::Connection& conn, std::string_view name,
                       const std::optional<std::string>& color);

// Replaces the name when `name` is not blank after trimming, and the colour
// when given (an empty one too); writes the row even when nothing changed.
// None when there is no such project.
std::optional<Project> update_project(sqlite::Connection& conn, std::string_view id,
                                      const std::optional<std::string>& name,
                                      const std::optional<std::string>& color);

// Moves the project's tickets to "inbox" (nothing else about them changes)
// and deletes it, in one write transaction; false, with nothing changed, when
// there is no such project. The caller refuses kInboxId first.
bool delete_project(sqlite::Connection& conn, std::string_view id);

}  // namespace qm::workstreams

namespace qm::workstreams::rows {

// Columns "id", "name", "color", "created_at", "ticket_count", "open_count".
std::vector<workstreams::ProjectListItem> collect_projects(sqlite::Statement& st);

}  // namespace qm::workstreams::rows

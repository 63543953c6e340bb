#pragma once
// The statements over repo that the repository endpoints run besides the
// shared ones of store/rows.h. Same rules: the caller's connection and blocking
// job, no transaction of their own, SQLite failures thrown unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sqlite/connection.h"
#include "store/rows.h"

namespace qm::store {

// The row with `slug`, whatever its `active` value; nothing when there is none.
std::optional<Repo> repo_by_slug(sqlite::Connection& conn, std::string_view slug);

// The row of one folder of a source, whatever its `active` value.
std::optional<Repo> repo_by_folder(sqlite::Connection& conn, std::int64_t source_id,
                                   std::string_view rel_path);

// The outermost row of the source, active or not, whose folder holds
// `rel_path` below it: a copy of a remote repository holds the folders below
// it, so none of them can be a repository of its own. Nothing when there is none.
std::optional<Repo> repo_holding(sqlite::Connection& conn, std::int64_t source_id,
                                 std::string_view rel_path);

// Watches the folder under `slug`: a new row (active, created now), or the
// folder's existing row with its slug and display name rewritten and active
// again; id, created_at, the override and section_revision stay. Gives the row
// as stored. A slug held by another folder fails the UNIQUE constraint.
Repo upsert_repo(sqlite::Connection& conn, std::string_view slug, std::int64_t source_id,
                 std::string_view rel_path, std::string_view display_name);

// active = 0 on the row with `slug`; the row and all that hangs off it stay.
void repo_set_inactive(sqlite::Connection& conn, std::string_view slug);

void repo_set_display_name(sqlite::Connection& conn, std::string_view slug, std::string_view name);

// NULL clears the override.
void repo_set_default_branch_override(sqlite::Connection& conn, std::string_view slug,
                                      const std::optional<std::string>& branch);

// Every stored comparison base of one repository's branches.
void branch_bases_delete(sqlite::Connection& conn, std::int64_t repo_id);

}  // namespace qm::store

#pragma once
// The statements over repo that the repository endpoints run besides the
// shared ones of store/rows.h. Same rules: the caller's connection and blocking
// job, no transaction, SQLite failures thrown unchanged.
#include <optional>
#include <string_view>

#include "sqlite/connection.h"
#include "store/rows.h"

namespace qm::db {

// The row with `slug`, whatever its `active` value; nothing when there is none.
std::optional<Repo> repo_by_slug(Connection& conn, std::string_view slug);

}  // namespace qm::db

#pragma once
// The schema of both databases and the runner that applies it.
//
// The main database's schema is an ordered list of migrations; migration N,
// once applied, makes the file's "user_version" N. A schema change is a new
// migration appended at the end, never an edit of an applied one. The index
// database has one schema of its own, applied as its version 1.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "sqlite/connection.h"

namespace qm::store::schema {

inline constexpr std::int64_t CURRENT_VERSION = 16;
extern const std::array<std::string_view, CURRENT_VERSION> MIGRATIONS;
extern const std::string_view INDEX_SCHEMA;

// Applies `sql` in one "BEGIN IMMEDIATE" transaction and stamps `version` as the
// user_version. On failure the transaction is rolled back and the SqliteError
// thrown; the database keeps its previous schema and version.
void apply_migration(sqlite::Connection& conn, std::string_view sql, std::int64_t version);

// Applies every migration numbered above `from`, in order, logging
// "applied schema migration vN" after each. Migrations 3 and 7 rebuild a table
// that others reference, so foreign keys are switched off around them (outside
// any transaction: SQLite ignores the switch inside one, and the drop would then
// cascade-delete every child row) and on again whether or not they succeed.
// A failure throws std::runtime_error "schema migration vN failed: <reason>",
// which deliberately does not carry the SqliteError. `migrations` defaults to
// MIGRATIONS; tests pass their own list.
void migrate(sqlite::Connection& conn, std::int64_t from,
             std::span<const std::string_view> migrations = MIGRATIONS);

}  // namespace qm::store::schema

namespace qm::store {

// The connection's "user_version"; SchemaTooNew when above schema::CURRENT_VERSION.
std::int64_t schema_version(sqlite::Connection& conn);

}  // namespace qm::store

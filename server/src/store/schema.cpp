#include "store/schema.h"

#include <stdexcept>
#include <string>

#include "runtime/log.h"
#include "store/open_errors.h"

namespace qm::store::schema {

void apply_migration(sqlite::Connection& conn, std::string_view sql, std::int64_t version) {
  conn.exec("BEGIN IMMEDIATE");
  try {
    conn.exec(sql);
    conn.exec("PRAGMA user_version = " + std::to_string(version));
    // Inside the try: a COMMIT that fails (a deferred constraint, a busy lock)
    // leaves the transaction open, and it must not outlive the failure.
    conn.exec("COMMIT");
  } catch (const std::exception&) {
    try {
      conn.exec("ROLLBACK");
    } catch (const std::exception&) {
      // The migration's own failure is the one worth reporting.
    }
    throw;
  }
}

namespace {

bool rebuilds_referenced_table(std::int64_t n) { return n == 3 || n == 7; }

}  // namespace

void migrate(sqlite::Connection& conn, std::int64_t from, std::span<const std::string_view> migrations) {
  for (std::size_t i = 0; i < migrations.size(); ++i) {
    const auto n = static_cast<std::int64_t>(i) + 1;
    if (n <= from) continue;
    const bool fk_off = rebuilds_referenced_table(n);
    if (fk_off) conn.exec("PRAGMA foreign_keys = OFF");
    std::exception_ptr failure;
    std::string reason;
    try {
      apply_migration(conn, migrations[i], n);
    } catch (const std::exception& e) {
      failure = std::current_exception();
      reason = e.what();
    }
    // On again whether or not the migration worked; a failure to switch back
    // is reported in place of the migration's own result.
    if (fk_off) conn.exec("PRAGMA foreign_keys = ON");
    if (failure) {
      throw std::runtime_error("schema migration v" + std::to_string(n) + " failed: " + reason);
    }
    logging::info("veld_mark::store::schema", "applied schema migration v" + std::to_string(n));
  }
}

}  // namespace qm::store::schema

namespace qm::store {

std::int64_t schema_version(sqlite::Connection& conn) {
  std::int64_t v = conn.query_int64("PRAGMA user_version").value_or(0);
  if (v > schema::CURRENT_VERSION) throw SchemaTooNew(v, schema::CURRENT_VERSION);
  return v;
}

}  // namespace qm::store

#include "sqlite/sqlite_error.h"

#include <sqlite3.h>

#include "base/error_chain.h"

namespace qm::db {

void throw_sqlite(sqlite3* db, int code) {
  // sqlite3_errmsg describes the most recent failure; when the connection is null
  // (out of memory at open) only the code's own text is available.
  std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  throw SqliteError(code, message, db ? sqlite3_system_errno(db) : 0);
}

namespace {

bool chain_has_code(const std::exception& e, int a, int b) {
  return base::walk_error_chain(e, [&](const std::exception& x) {
    const auto* s = dynamic_cast<const SqliteError*>(&x);
    return s && (s->primary_code() == a || s->primary_code() == b);
  });
}

}  // namespace

bool is_busy(const std::exception& e) { return chain_has_code(e, SQLITE_BUSY, SQLITE_LOCKED); }

bool is_corruption(const std::exception& e) {
  return chain_has_code(e, SQLITE_CORRUPT, SQLITE_NOTADB);
}

ApiError to_api_error(const std::exception& e) {
  if (const auto* api = dynamic_cast<const ApiError*>(&e)) return *api;
  if (is_busy(e)) return ApiError::database_busy();
  return ApiError::internal(e);
}

}  // namespace qm::db

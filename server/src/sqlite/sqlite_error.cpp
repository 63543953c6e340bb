#include "sqlite/sqlite_error.h"

#include <sqlite3.h>

#include "base/error_chain.h"
#include "runtime/disk_full.h"
#include "runtime/log.h"

namespace qm::sqlite {

namespace {

bool says_out_of_space(const SqliteError& e) {
  return e.primary_code() == SQLITE_FULL ||
         (e.primary_code() == SQLITE_IOERR && runtime::is_out_of_space_errno(e.system_errno()));
}

}  // namespace

void throw_sqlite(sqlite3* db, int code) {
  // sqlite3_errmsg describes the most recent failure; when the connection is null
  // (out of memory at open) only the code's own text is available.
  std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  SqliteError error(code, message, db ? sqlite3_system_errno(db) : 0);
  if (db && says_out_of_space(error)) {
    // Noted here, where the database's file is known, whoever meets the error.
    const char* file = sqlite3_db_filename(db, "main");
    if (file && *file && runtime::note_disk_full(file)) {
      logging::warn("veld_mark::db", "a database write failed for lack of disk space",
                    {{"path", file}, {"error", message}});
    }
  }
  throw error;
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

namespace {

const SqliteError* out_of_space_error(const std::exception& e) {
  const SqliteError* found = nullptr;
  base::walk_error_chain(e, [&](const std::exception& x) {
    const auto* s = dynamic_cast<const SqliteError*>(&x);
    if (s && says_out_of_space(*s)) found = s;
    return found != nullptr;
  });
  return found;
}

}  // namespace

// A full disk is ApiError::Unavailable naming the cause: nothing of the write
// was stored, and retrying at once cannot help, so it is neither busy nor an
// internal fault.
ApiError to_api_error(const std::exception& e) {
  if (const auto* api = dynamic_cast<const ApiError*>(&e)) return *api;
  if (is_busy(e)) return ApiError::database_busy();
  if (const SqliteError* full = out_of_space_error(e)) {
    return ApiError::unavailable("no space left on the disk: the database could not be written (" +
                                 std::string(full->what()) + ")");
  }
  return ApiError::internal(e);
}

}  // namespace qm::sqlite

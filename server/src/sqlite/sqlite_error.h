#pragma once
// SqliteError: a failure reported by SQLite, with its extended result code and
// the message SQLite gave. Every routine of the storage layer throws it (or a
// ColumnError for a row that does not fit its record), so callers can tell a
// locked database from a broken one by looking for it in the error's chain.
#include <exception>
#include <stdexcept>
#include <string>

#include "base/api_error.h"

struct sqlite3;

namespace qm::sqlite {

class SqliteError : public std::runtime_error {
 public:
  SqliteError(int extended_code, const std::string& message, int system_errno = 0)
      : std::runtime_error(message), code_(extended_code), system_errno_(system_errno) {}
  // The extended result code (for example SQLITE_BUSY_SNAPSHOT).
  int code() const { return code_; }
  // The low 8 bits: SQLITE_BUSY, SQLITE_CORRUPT, ...
  int primary_code() const { return code_ & 0xff; }
  // The operating system's errno behind an I/O or open failure, 0 when none:
  // tells a file that cannot be opened (EACCES) from a process out of
  // descriptors (EMFILE).
  int system_errno() const { return system_errno_; }

 private:
  int code_;
  int system_errno_;
};

// Throws SqliteError with the connection's current message and errno for `code`.
[[noreturn]] void throw_sqlite(sqlite3* db, int code);

// A row whose column is missing or holds a value of the wrong SQL type.
class ColumnError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when a SqliteError in the chain of `e` has the primary code SQLITE_BUSY
// or SQLITE_LOCKED: the database stayed locked past the busy time-out.
bool is_busy(const std::exception& e);
// True when a SqliteError in the chain has the primary code SQLITE_CORRUPT or
// SQLITE_NOTADB. Errors that only quote SQLite's message as text do not count.
bool is_corruption(const std::exception& e);

// The reply a request gets for a storage failure: the shared busy error for a
// locked database, an internal error carrying the whole chain otherwise. An
// ApiError comes back as it is.
ApiError to_api_error(const std::exception& e);

}  // namespace qm::sqlite

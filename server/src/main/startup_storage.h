#pragma once
// The storage steps of start-up, run as one blocking job before anything
// listens: the database lock, the main database (check, copy, migrations) and
// its pool, then the index database (recreated once when corrupt). Blocking.
//
// Three failures end the process here with a status the app acts on, after one
// ERROR line: 5 when another server holds the lock, 4 when the schema is newer
// than this build, 6 when the database is damaged. Every other failure is
// thrown (status 1); the lock is released as the exception leaves.
#include <exception>

#include "config/config.h"
#include "store/index_db.h"
#include "store/lock.h"
#include "store/main_db.h"

namespace qm::main {

struct StorageHandles {
  store::DatabaseLock lock;  // keep until the very end of the server's life
  store::MainDb main_db;
  store::IndexDb index_db;
};

StorageHandles open_storage(const Config& config);

// Turns SQLite corruption (SQLITE_CORRUPT, SQLITE_NOTADB) anywhere in the chain
// of `error`, or a pool time-out quoting "not a database" or "malformed", into
// DatabaseDamaged carrying the error's outermost message. Anything else (a
// failed migration's plain message included) comes back unchanged.
std::exception_ptr classify_database_open_error(std::exception_ptr error);

// The same marks as classify_database_open_error: a SqliteError with
// SQLITE_CORRUPT or SQLITE_NOTADB in the chain of `error`, or a pool error
// quoting "not a database" or "malformed". Decides whether the index database
// is recreated at start-up.
bool is_database_corruption_error(const std::exception& error);

}  // namespace qm::main

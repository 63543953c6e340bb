/*
 * Ties a SQLite transaction to a scope, holding the file's write gate around it for immediate
 * ones. The gate is entered before BEGIN and left only after COMMIT or ROLLBACK has run, so the
 * next writer in the queue finds the lock released.
 */
#include "sqlite/transaction.h"

#include <sqlite3.h>

#include <chrono>
#include <string>
#include <utility>

#include "sqlite/sqlite_error.h"
#include "sqlite/write_gate.h"

namespace qm::sqlite {

Transaction::Transaction(Connection& conn, Kind kind) : conn_(conn) {
  if (kind == Kind::Immediate) {
    if (WriteGate* gate = WriteGate::of(conn_)) {
      const std::int64_t patience_ms = conn_.query_int64("PRAGMA busy_timeout").value_or(0);
      if (!gate->enter(std::chrono::milliseconds(patience_ms))) {
        throw SqliteError(SQLITE_BUSY, "database is locked");
      }
      gate_ = gate;
    }
  }
  try {
    conn_.exec(kind == Kind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  } catch (...) {
    // A throwing constructor gets no destructor call, so the gate must be left here or later
    // writers would stay queued.
    leave_gate();
    throw;
  }
}

Transaction::~Transaction() {
  // SQLite may already have rolled back by itself after an error such as a full disk, and ROLLBACK
  // would then fail.
  if (!done_ && conn_.in_transaction()) {
    try {
      conn_.exec("ROLLBACK");
    } catch (const std::exception&) {
      // Nothing more can be done here; the pool rolls back or closes the connection.
    }
  }
  leave_gate();
}

void Transaction::commit() {
  // When COMMIT throws, done_ stays false and the gate stays held, leaving the destructor to roll
  // back.
  conn_.exec("COMMIT");
  done_ = true;
  leave_gate();
}

void Transaction::leave_gate() noexcept {
  if (gate_) std::exchange(gate_, nullptr)->leave();
}

}  // namespace qm::sqlite

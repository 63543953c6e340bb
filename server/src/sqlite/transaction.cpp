#include "sqlite/transaction.h"

namespace qm::db {

Transaction::Transaction(Connection& conn, Kind kind) : conn_(conn) {
  conn_.exec(kind == Kind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

Transaction::~Transaction() {
  if (done_ || !conn_.in_transaction()) return;
  try {
    conn_.exec("ROLLBACK");
  } catch (const std::exception&) {
    // Nothing more can be done here; the pool rolls back or closes the connection.
  }
}

void Transaction::commit() {
  conn_.exec("COMMIT");
  done_ = true;
}

}  // namespace qm::db

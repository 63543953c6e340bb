#pragma once
// Transaction: begins on construction, "COMMIT" on commit(), and "ROLLBACK"
// when it goes out of scope uncommitted, so an exception between the two never
// leaves a half-written change or a held write lock behind.
//
// Immediate (the default) takes the write lock at once, or fails with
// SQLITE_BUSY after the busy time-out: the choice for read-then-write work,
// whose reads must not go stale before the write. Deferred takes no lock until
// the first statement needs one; right for a transaction whose first statement
// writes anyway.
#include "sqlite/connection.h"

namespace qm::db {

class Transaction {
 public:
  enum class Kind { Immediate, Deferred };

  explicit Transaction(Connection& conn, Kind kind = Kind::Immediate);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();

 private:
  Connection& conn_;
  bool done_ = false;
};

}  // namespace qm::db

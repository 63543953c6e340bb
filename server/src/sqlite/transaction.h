#pragma once
// Transaction: begins on construction, "COMMIT" on commit(), and "ROLLBACK"
// when it goes out of scope uncommitted, so an exception between the two never
// leaves a half-written change or a held write lock behind.
//
// Immediate (the default) takes the write lock at once, or fails with
// SQLITE_BUSY after the busy time-out: the choice for read-then-write work,
// whose reads must not go stale before the write. It queues first behind the
// process's other writers of the same file (sqlite/write_gate.h), so waiting
// writers take the lock in arrival order. Deferred takes no lock until the
// first statement needs one; right for a transaction whose first statement
// writes anyway.
#include "sqlite/connection.h"

namespace qm::sqlite {
class WriteGate;
}

namespace qm::sqlite {

class Transaction {
 public:
  enum class Kind { Immediate, Deferred };

  explicit Transaction(Connection& conn, Kind kind = Kind::Immediate);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();

 private:
  void leave_gate() noexcept;

  Connection& conn_;
  bool done_ = false;
  WriteGate* gate_ = nullptr;
};

}  // namespace qm::sqlite

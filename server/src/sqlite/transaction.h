#pragma once
// Transaction: "BEGIN IMMEDIATE" on construction (the write lock is taken at
// once, or SQLITE_BUSY after the busy time-out), "COMMIT" on commit(), and
// "ROLLBACK" when it goes out of scope uncommitted, so an exception between the
// two never leaves a half-written change or a held write lock behind.
#include "sqlite/connection.h"

namespace qm::db {

class Transaction {
 public:
  explicit Transaction(Connection& conn);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();

 private:
  Connection& conn_;
  bool done_ = false;
};

}  // namespace qm::db

#pragma once
// What the last of a run of index passes does once they have written (a pass
// that leaves more for the next, run at once, leaves this to that one): it
// copies the write-ahead log into the database and truncates it, and lets go
// of the pages its connection cached, so neither the log on disk nor the cache in memory keeps the size of
// the largest batch between passes (the connection's journal_size_limit bounds
// the log again if a reader kept the truncation from happening).
//
// Runs on the pass's own connection, holding the index permit, outside any
// transaction; waits at most 250 ms for readers. Never throws: a checkpoint
// that a reader keeps from finishing is done by a later pass, and damage is
// met again by the next statement.
#include "sqlite/connection.h"

namespace qm::index {

struct PassSettleOutcome {
  bool truncated = false;  // the whole log was copied and the file cut to zero
  bool failed = false;     // SQLite refused; the error was logged
};

PassSettleOutcome settle_after_pass(sqlite::Connection& conn);

}  // namespace qm::index

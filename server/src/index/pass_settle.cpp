#include "index/pass_settle.h"

#include <cstdint>
#include <exception>
#include <string>

#include "base/error_chain.h"
#include "index/index_pass.h"
#include "runtime/log.h"

namespace qm::index {
namespace {

// How long the checkpoint waits for readers to move to the newest snapshot:
// searches and status reads take milliseconds, and the pass holds the index
// permit meanwhile.
constexpr int kCheckpointPatienceMs = 250;

// Sets the connection's busy time-out for the checkpoint and puts the old one
// back, also when a statement in between throws.
class ShortBusyWait {
 public:
  explicit ShortBusyWait(sqlite::Connection& conn)
      : conn_(conn), saved_(conn.query_int64("PRAGMA busy_timeout").value_or(0)) {
    conn_.exec("PRAGMA busy_timeout = " + std::to_string(kCheckpointPatienceMs));
  }
  ~ShortBusyWait() {
    try {
      conn_.exec("PRAGMA busy_timeout = " + std::to_string(saved_));
    } catch (...) {
      // Only a connection already failing refuses a pragma; its next use reports that.
    }
  }
  ShortBusyWait(const ShortBusyWait&) = delete;
  ShortBusyWait& operator=(const ShortBusyWait&) = delete;

 private:
  sqlite::Connection& conn_;
  std::int64_t saved_;
};

}  // namespace

PassSettleOutcome settle_after_pass(sqlite::Connection& conn) {
  PassSettleOutcome out;
  try {
    {
      // A truncating checkpoint waits for readers through the busy handler,
      // briefly: a reader that stays on an older snapshot (a long search)
      // leaves the log to the next pass.
      ShortBusyWait short_wait(conn);
      // One row: busy (a reader kept the log), log pages, pages copied.
      auto st = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
      if (st.step()) out.truncated = st.int64(0) == 0;
    }
    conn.exec("PRAGMA shrink_memory");
  } catch (const std::exception& e) {
    logging::debug(kIndexTarget, "index log checkpoint failed: " + base::join_error_chain(e));
    out.failed = true;
  }
  return out;
}

}  // namespace qm::index

#pragma once
// The content phase, second half of every index pass: reads the files whose
// content the index has not looked at yet (indexed = 0), smallest first, one
// batch at a time, stores their text in the full-text table, marks them
// indexed, and then recounts the repository's state row.
//
// A batch stops at the batch size, at 64 MiB of text read, or when the
// repository's stored text reaches its budget (the rest stays unindexed and
// the state says "partial"). A file is read with at most the file limit + 1
// bytes, and one over the limit, binary (a NUL in its first 8000 bytes), gone,
// outside the checkout or not a regular file gets no text, so a growing log or
// a FIFO never stalls or swells a pass.
//
// The permit and the connection are held for the batch query and again for
// the store and the recount, never while files are read. The store writes a
// file's text only when its row still exists as selected (same id, repository
// and path): a full refresh that ran meanwhile never leaves text behind under
// a row id that another file may take.
//
// The state row is written only when something moved (a changed tree, a file
// handled, or counters, "partial" or "first_scan_done" that differ), so a
// pass over an unchanged tree writes nothing at all; "last_scan_at" and
// "last_scan_ms" are those of the last pass that wrote.
#include <chrono>
#include <optional>

#include "index/index_pass.h"
#include "sqlite/pool.h"

namespace qm::index {

struct ContentPhaseInput {
  bool changed = false;    // the metadata phase found new, changed or vanished files
  bool truncated = false;  // the walk was cut, or the carried flag of a content pass
  bool full = false;       // a full pass: its end sets first_scan_done
  std::chrono::steady_clock::time_point start;
};

// Takes over the pass's connection and permit and gives both back before it
// returns. Never throws.
IndexPassOutcome run_content_phase(const store::IndexDb& index_db, runtime::PermitLock& permit,
                                   sqlite::PooledConnection conn, runtime::PermitLock::Guard held,
                                   const PassRepo& repo, const PassSettings& settings,
                                   const ContentPhaseInput& input);

// Line feeds, plus one for a last line without one; 0 for the empty text.
std::int64_t count_lines(std::string_view text);

}  // namespace qm::index

#pragma once
// The index pass: one run that brings one repository's rows in the index
// database up to date with its working tree. A full pass walks the whole tree,
// a focused pass only the paths file events named, and a content pass only
// goes on reading file contents. Full and focused passes compare the walk with
// the stored rows (by size and both timestamps: an unchanged tree writes
// nothing), delete vanished rows text first and upsert new and changed ones;
// every pass then runs the content phase (content_phase.h).
//
// A pass runs on one blocking job and blocks its thread for the index permit,
// which it holds only around its database steps, never while it walks or reads
// files. Passes of one repository never overlap (its indexer task awaits each);
// passes of different repositories meet at the permit. A pass never throws:
// every error ends it with a failed outcome, after the warning of its step and,
// for a corrupt database, a rebuild of the index file.
//
// A folder whose walk finds nothing and that has no ".git" (an unmounted or
// moved checkout) is left alone: the pass ends without touching its rows. A
// folder inside the tree that exists but cannot be read makes the pass partial
// there: its stored rows are kept, not taken for vanished.
//
// Damage to the index file met at any step (the state row included, and the
// reads of the content phase) starts rebuild_corrupt_index_db.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "config/config.h"
#include "fswatch/pending_changes.h"
#include "runtime/permit_lock.h"
#include "store/index_db.h"

namespace qm::index {

// Continues the content phase without a walk; carries the last metadata
// pass's walk truncation into the stored "partial".
struct ContentPass {
  bool truncated = false;
};
// Full and focused passes are the file-event batches themselves.
using IndexPassMode = std::variant<fswatch::FullPass, fswatch::FocusedPass, ContentPass>;

// What a pass reports to its task. A failed pass has every other field 0/false.
struct IndexPassOutcome {
  std::int64_t generation = 0;
  std::int64_t files_total = 0;
  std::int64_t files_indexed = 0;
  bool did_work = false;      // rows changed, or the content phase handled a file
  bool changed = false;       // new, changed or vanished files
  bool more_pending = false;  // the content phase stopped at its batch size or byte cap
  bool truncated = false;     // the whole-tree walk was cut at the file limit
  bool failed = true;
  // The checkout was missing (no file, no ".git"): nothing was looked at.
  bool left_alone = false;

  bool operator==(const IndexPassOutcome&) const = default;
};

// The repository a pass works on.
struct PassRepo {
  std::int64_t repo_id = 0;
  std::string slug;                // for the log
  std::filesystem::path checkout;  // the walk root
};

// The index settings of Config a pass reads.
struct PassSettings {
  std::size_t max_files = 200000;
  std::uint64_t max_file_bytes = 1ull << 20;
  std::uint64_t budget_bytes = 512ull << 20;
  std::size_t batch = 1024;
  static PassSettings from(const Config& config);
};

inline constexpr std::string_view kIndexTarget = "veld_mark::index";

IndexPassOutcome run_index_pass(const store::IndexDb& index_db, runtime::PermitLock& permit,
                                const PassRepo& repo, const PassSettings& settings,
                                const IndexPassMode& mode);

}  // namespace qm::index

#pragma once
// The parallel tag scan behind definitions and references: the candidate
// files that have a language are taken in batches of 256 and their tags
// computed on 2 to 8 worker threads per batch, each worker taking the batch's
// next file until none is left and reading it itself when the files come from
// a folder (a commit's batch is read by one git run on the calling thread,
// file_batch.h); every tag whose name
// is the wanted one becomes a hit with a snippet, the file's language and a
// first confidence (Python references are tied to the origin file through
// imports). Tags come from the process's TagStore (tag_store.h): a file that
// cannot hold the name is not parsed, and a content parsed before is not
// parsed again. A file known to give no hit is not even read: known from an
// earlier scan of the same content (name_absence.h), or from the code index's
// text of a working-tree file whose stamp is still the one indexed (a tag's
// name is a slice of its file's content). Skipping such a file changes no
// answer; positions and `truncated` count every candidate.
//
// Workers share only read-only data (their share of the batch, the name, the
// origin's module names, the process-wide tag and import configurations) and
// each fills its own list; every worker of a batch is joined before the next
// batch is read, so at most one batch of contents is held. A worker that
// throws stops and loses the hits of the files it took, no others (logged at
// error level); a thread that cannot be
// started throws std::system_error out of the scan after the others joined.
// Runs on a blocking job; reading honours the job's CancelFlag.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "index/file_batch.h"
#include "index/name_absence.h"
#include "index/tags.h"

namespace qm::index::tags {

// How surely a hit belongs to the symbol the reader looks at; lower is better.
enum class Confidence { SameFile = 0, Resolved = 1, Unresolved = 2 };

// "same_file", "resolved", "unresolved".
std::string_view confidence_text(Confidence confidence);

struct ScanHit {
  std::size_t position = 0;  // among the candidates that have a language, from 0
  std::string path;
  Tag tag;
  std::string snippet;
  std::string lang;
  Confidence confidence = Confidence::Unresolved;

  bool operator==(const ScanHit&) const = default;
};

struct ScanResult {
  std::vector<ScanHit> hits;  // candidate order, then the file's tag order
  bool truncated = false;     // more candidates had a language than max_files
};

// Files per read and per set of workers.
inline constexpr std::size_t kScanBatchFiles = 256;
// A batch also ends once its contents reach this many bytes (the rest is read
// as the next batch), so one request never holds 256 files of the read limit;
// a folder's batch is sized by its files' stamps, before the workers read it.
inline constexpr std::uint64_t kScanBatchBytes = 64ull << 20;

// `max_files` is at least 1. Without `origin` no hit is same_file or resolved.
// `indexed_absent` is only read for a disk source.
ScanResult scan_files_parallel(std::span<const std::string> candidates, const ScanSource& source,
                               std::string_view name, std::uint64_t max_read_bytes,
                               std::size_t max_files, const std::optional<std::string>& origin,
                               const IndexedAbsence* indexed_absent = nullptr);

// The kept candidates (by index) that must be read because nothing known says
// they lack `name`; remembers nothing. For a disk source `stamps` gets each
// candidate's stamp (absent: not a regular file).
std::vector<std::size_t> candidates_to_read(std::span<const std::string> kept,
                                            const ScanSource& source, std::string_view name,
                                            const IndexedAbsence* indexed_absent,
                                            std::vector<std::optional<FileStamp>>& stamps);

// One file of a batch.
struct ScanItem {
  std::string_view path;
  std::size_t position = 0;
  std::optional<std::string> content;
};

// What every worker of one scan reads: the name, the origin and the module
// names it can be imported under.
struct ScanQuery {
  std::string_view name;
  const std::optional<std::string>* origin = nullptr;
  std::vector<std::string> origin_modules;
};

// The hits of `share` scanned in order on the calling thread.
std::vector<ScanHit> scan_worker(std::span<const ScanItem> share, const ScanQuery& query);

// The worker threads of one batch and the slot each fills.
struct ScanWorkers {
  struct Slot {
    std::vector<ScanHit> hits;
    bool failed = false;
  };
  std::vector<Slot> slots;           // sized before any thread starts
  std::vector<std::jthread> threads;  // threads[i] fills slots[i]; joined on destruction
};

// Joins the workers in the order they were started and gives their hits one
// after another; a failed worker adds nothing and logs "a definition scan
// thread panicked; its files were skipped".
std::vector<ScanHit> join_scan_workers(ScanWorkers& workers);

// The lines around 1-based `line`: up to 18 before, the line, up to 18 after,
// each over 320 bytes cut on a character boundary and ended with "…", joined
// with "\n". Lines end at line feeds; a carriage return before one is dropped.
std::string snippet_around(std::string_view content, std::uint32_t line);

// The worker count for this machine: the processors online, clamped to 2..8;
// 4 when unknown.
std::size_t scan_thread_count();

}  // namespace qm::index::tags

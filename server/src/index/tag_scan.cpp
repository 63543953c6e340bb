#include "index/tag_scan.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <utility>

#include "base/utf8.h"
#include "git/files.h"
#include "index/imports.h"
#include "index/language_for_path.h"
#include "index/tag_scan_seams.h"
#include "index/tag_store.h"
#include "os/beneath.h"
#include "runtime/log.h"
#include "runtime/online_processors.h"

namespace qm::index::tags {
namespace {

constexpr std::string_view kTarget = "veld_mark::index::tags";
constexpr std::size_t kLinesBefore = 18;
constexpr std::size_t kLinesAfter = 18;
constexpr std::size_t kMaxLineBytes = 320;

std::atomic<seams::WorkerHook> g_worker_hook{nullptr};
std::atomic<seams::WallClock> g_wall_clock{nullptr};

// The content's lines: split at line feeds, a carriage return ending a line
// dropped, no empty line after a final line feed.
std::vector<std::string_view> split_lines(std::string_view content) {
  std::vector<std::string_view> lines;
  while (!content.empty()) {
    const std::size_t lf = content.find('\n');
    std::string_view line = content.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    content.remove_prefix(lf + 1);
  }
  return lines;
}

void append_clipped(std::string& out, std::string_view line) {
  if (line.size() <= kMaxLineBytes) {
    out.append(line);
    return;
  }
  std::size_t cut = kMaxLineBytes;
  // Back to the start of the character the cut would split.
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  out.append(line.substr(0, cut));
  out.append("\xE2\x80\xA6");
}

std::string snippet_of(const std::vector<std::string_view>& lines, std::uint32_t line) {
  const std::size_t at = line == 0 ? 0 : line - 1;
  const std::size_t from = at > kLinesBefore ? at - kLinesBefore : 0;
  const std::size_t to = std::min(lines.size(), at + kLinesAfter + 1);
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    append_clipped(out, lines[i]);
  }
  return out;
}

bool ident_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The receiver of a qualified use ("mod" in "mod.name"): the ASCII identifier
// just before a "." that is the UTF-16 unit before `col`; empty when there is none.
std::string_view receiver_before(std::string_view line, std::uint32_t col) {
  if (col == 0) return {};
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const base::Utf8Step step = base::decode_utf8(line, pos);
    const std::size_t width = step.code_point >= 0x10000 ? 2 : 1;
    if (units + width > col - 1) {
      // This character holds the unit at col - 1.
      if (units != col - 1 || line[pos] != '.') return {};
      std::size_t start = pos;
      while (start > 0 && ident_byte(line[start - 1])) --start;
      return line.substr(start, pos - start);
    }
    units += width;
    pos += step.length;
  }
  return {};
}

struct FileScan {
  std::string_view path;
  std::string_view content;
  std::string_view lang;
  std::vector<std::string_view> lines;
  bool imports_read = false;
  std::optional<imports::PythonImports> imports;

  const std::optional<imports::PythonImports>& file_imports() {
    if (!imports_read) {
      imports = imports::extract_imports(path, content);
      imports_read = true;
    }
    return imports;
  }
};

bool aliases_origin(const imports::PythonImports& imports, std::string_view receiver,
                    const std::vector<std::string>& origin_modules) {
  const auto alias = imports.aliases.find(std::string(receiver));
  if (alias == imports.aliases.end()) return false;
  return std::find(origin_modules.begin(), origin_modules.end(), alias->second) !=
         origin_modules.end();
}

Confidence first_confidence(FileScan& file, const Tag& tag, const ScanQuery& query) {
  const std::optional<std::string>& origin = *query.origin;
  if (!origin) return Confidence::Unresolved;
  if (file.path == *origin) return Confidence::SameFile;
  if (tag.is_definition || file.lang != "python") return Confidence::Unresolved;
  const std::optional<imports::PythonImports>& imports = file.file_imports();
  if (!imports) return Confidence::Unresolved;
  if (imports::name_imported_from(*imports, query.origin_modules, query.name)) {
    return Confidence::Resolved;
  }
  if (tag.start_line == 0 || tag.start_line > file.lines.size()) return Confidence::Unresolved;
  const std::string_view receiver = receiver_before(file.lines[tag.start_line - 1], tag.start_col);
  if (!receiver.empty() && aliases_origin(*imports, receiver, query.origin_modules)) {
    return Confidence::Resolved;
  }
  return Confidence::Unresolved;
}

// The hits of one file, added to `hits` in its tag order.
void scan_item(const ScanItem& item, const ScanQuery& query, std::vector<ScanHit>& hits) {
  if (!item.content) return;
  const std::optional<std::string_view> language = language_for_path(item.path);
  const std::optional<TagRow> row =
      language ? row_for(*language, item.path) : std::optional<TagRow>();
  if (!row) return;
  std::optional<std::vector<Tag>> tags =
      TagStore::shared().tags_named(*row, *item.content, query.name);
  if (!tags) return;
  std::optional<FileScan> file;
  for (Tag& tag : *tags) {
    if (tag.name != query.name) continue;
    if (!file) {
      file.emplace();
      file->path = item.path;
      file->content = *item.content;
      file->lang = language_for_path(item.path).value_or("");
      file->lines = split_lines(*item.content);
    }
    ScanHit hit;
    hit.position = item.position;
    hit.path = std::string(item.path);
    hit.snippet = snippet_of(file->lines, tag.start_line);
    hit.lang = std::string(file->lang);
    hit.confidence = first_confidence(*file, tag, query);
    hit.tag = std::move(tag);
    hits.push_back(std::move(hit));
  }
}

// One worker: takes the batch's next file until none is left, reading it
// itself when the files come from a folder, so reads run side by side and a
// worker that drew large files holds no others back. `taken_by` records who
// took which file. A worker that fails stops; the files it took lose their
// hits and no others do.
void run_worker(std::span<ScanItem> items, std::atomic<std::size_t>& next,
                std::span<std::size_t> taken_by, std::size_t worker, const ScanQuery& query,
                const os::Folder* root, std::uint64_t read_limit, ScanWorkers::Slot& slot) {
  // An exception escaping a thread would end the server.
  try {
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= items.size()) break;
      taken_by[i] = worker;
      ScanItem& item = items[i];
      if (const seams::WorkerHook hook = g_worker_hook.load()) hook(item.path);
      if (root != nullptr && *root && !item.path.empty()) {
        git::DiskContent content = git::read_disk_content(*root, item.path, read_limit);
        if (content.kind == git::DiskContent::Kind::Text) item.content = std::move(content.text);
      }
      scan_item(item, query, slot.hits);
    }
  } catch (...) {
    slot.hits.clear();
    slot.failed = true;
  }
}

// The next batch of a disk scan, from `start` of `to_read`: at most
// kScanBatchFiles files, ended after the file whose size brings the batch to
// kScanBatchBytes. A file of unknown size (not a regular file) counts as the
// read limit, a file over the limit as nothing (it is not kept).
std::vector<ScanItem> plan_disk_batch(std::span<const std::string> kept,
                                      std::span<const std::size_t> to_read, std::size_t start,
                                      const std::vector<std::optional<FileStamp>>& stamps,
                                      std::uint64_t max_read_bytes) {
  std::vector<ScanItem> items;
  std::uint64_t planned = 0;
  for (std::size_t k = start; k < to_read.size() && items.size() < kScanBatchFiles; ++k) {
    if (planned >= kScanBatchBytes) break;
    const std::size_t at = to_read[k];
    items.push_back({kept[at], at, std::nullopt});
    const std::optional<FileStamp>& stamp = stamps[at];
    if (!stamp) {
      planned += max_read_bytes;
    } else if (stamp->size >= 0 && static_cast<std::uint64_t>(stamp->size) <= max_read_bytes) {
      planned += static_cast<std::uint64_t>(stamp->size);
    }
  }
  return items;
}

// Where a remembered absence holds: a folder's files, or a commit's (a full
// commit id names the same tree in any repository; any other revision may
// move, so nothing is remembered for it).
std::optional<std::string> source_key(const ScanSource& source) {
  if (const auto* rev = std::get_if<ScanSource::Revision>(&source.where)) {
    const std::string& id = rev->commit;
    const bool full_id = (id.size() == 40 || id.size() == 64) &&
                         std::all_of(id.begin(), id.end(), [](char c) {
                           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                         });
    if (!full_id) return std::nullopt;
    return "r:" + id;
  }
  return "d:" + std::get<ScanSource::Disk>(source.where).root.string();
}

std::int64_t wall_clock_ns() {
  if (const seams::WallClock clock = g_wall_clock.load()) return clock();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string_view confidence_text(Confidence confidence) {
  switch (confidence) {
    case Confidence::SameFile:
      return "same_file";
    case Confidence::Resolved:
      return "resolved";
    case Confidence::Unresolved:
      return "unresolved";
  }
  return "unresolved";
}

std::string snippet_around(std::string_view content, std::uint32_t line) {
  return snippet_of(split_lines(content), line);
}

std::size_t scan_thread_count() {
  const std::optional<std::size_t> online = runtime::online_processors();
  if (!online) return 4;
  return std::clamp<std::size_t>(*online, 2, 8);
}

std::vector<ScanHit> scan_worker(std::span<const ScanItem> share, const ScanQuery& query) {
  std::vector<ScanHit> hits;
  for (const ScanItem& item : share) scan_item(item, query, hits);
  return hits;
}

std::vector<ScanHit> join_scan_workers(ScanWorkers& workers) {
  std::vector<ScanHit> hits;
  for (std::size_t i = 0; i < workers.threads.size(); ++i) {
    if (workers.threads[i].joinable()) workers.threads[i].join();
    ScanWorkers::Slot& slot = workers.slots[i];
    if (slot.failed) {
      logging::write(logging::Level::Error, kTarget,
                     "a definition scan thread panicked; its files were skipped");
      continue;
    }
    std::move(slot.hits.begin(), slot.hits.end(), std::back_inserter(hits));
    slot.hits.clear();
  }
  return hits;
}

std::vector<std::size_t> candidates_to_read(std::span<const std::string> kept,
                                            const ScanSource& source, std::string_view name,
                                            const IndexedAbsence* indexed_absent,
                                            std::vector<std::optional<FileStamp>>& stamps) {
  std::vector<std::size_t> out;
  out.reserve(kept.size());
  stamps.assign(kept.size(), std::nullopt);
  std::vector<FileStamp> keys(kept.size());
  if (const auto* disk = std::get_if<ScanSource::Disk>(&source.where)) {
    const std::string root = disk->root.string();
    for (std::size_t i = 0; i < kept.size(); ++i) {
      stamps[i] = stamp_of(root, kept[i]);
      if (stamps[i]) keys[i] = *stamps[i];
    }
  }
  // A file holds the empty name (and every other) as far as this test goes.
  if (name.empty()) {
    for (std::size_t i = 0; i < kept.size(); ++i) out.push_back(i);
    return out;
  }
  const std::optional<std::string> key = source_key(source);
  const std::vector<bool> absent =
      key ? NameAbsence::shared().known_absent(*key, name, kept, keys)
          : std::vector<bool>(kept.size(), false);
  const bool on_disk = std::holds_alternative<ScanSource::Disk>(source.where);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (on_disk && !stamps[i]) {
      out.push_back(i);  // not a regular file: the read decides
      continue;
    }
    if (absent[i]) continue;
    if (on_disk && indexed_absent != nullptr) {
      const auto row = indexed_absent->find(kept[i]);
      if (row != indexed_absent->end() && row->second.size == stamps[i]->size &&
          row->second.mtime_ns == stamps[i]->mtime_ns &&
          row->second.ctime_ns == stamps[i]->ctime_ns) {
        continue;
      }
    }
    out.push_back(i);
  }
  return out;
}

ScanResult scan_files_parallel(std::span<const std::string> candidates, const ScanSource& source,
                               std::string_view name, std::uint64_t max_read_bytes,
                               std::size_t max_files, const std::optional<std::string>& origin,
                               const IndexedAbsence* indexed_absent) {
  ScanResult result;
  std::vector<std::string> kept;
  for (const std::string& path : candidates) {
    if (language_for_path(path)) kept.push_back(path);
  }
  max_files = std::max<std::size_t>(max_files, 1);
  result.truncated = kept.size() > max_files;
  if (kept.size() > max_files) kept.resize(max_files);

  ScanQuery query;
  query.name = name;
  query.origin = &origin;
  if (origin) query.origin_modules = imports::module_names_for_path(*origin);
  const std::size_t thread_count = scan_thread_count();

  std::vector<std::optional<FileStamp>> stamps;
  const std::vector<std::size_t> to_read =
      candidates_to_read(kept, source, name, indexed_absent, stamps);
  const bool on_disk = std::holds_alternative<ScanSource::Disk>(source.where);
  const std::optional<std::string> key = source_key(source);
  const std::int64_t now_ns = wall_clock_ns();

  // A folder is read by the workers themselves (opened once, each name
  // resolved beneath it); a commit's files come from one git run per batch on
  // this thread.
  std::optional<os::Folder> folder;
  if (on_disk) folder.emplace(std::get<ScanSource::Disk>(source.where).root);
  const os::Folder* worker_root = folder ? &*folder : nullptr;

  std::size_t start = 0;
  while (start < to_read.size()) {
    std::vector<ScanItem> items;
    if (on_disk) {
      items = plan_disk_batch(kept, to_read, start, stamps, max_read_bytes);
    } else {
      const std::size_t end = std::min(to_read.size(), start + kScanBatchFiles);
      std::vector<std::string> paths;
      paths.reserve(end - start);
      for (std::size_t k = start; k < end; ++k) paths.push_back(kept[to_read[k]]);
      std::vector<std::optional<std::string>> contents =
          read_blobs_within(source, paths, max_read_bytes, kScanBatchBytes);
      items.reserve(contents.size());
      for (std::size_t i = 0; i < contents.size(); ++i) {
        const std::size_t at = to_read[start + i];
        items.push_back({kept[at], at, std::move(contents[i])});
      }
    }
    const std::size_t worker_count = std::min(thread_count, items.size());
    std::atomic<std::size_t> next{0};
    constexpr std::size_t kNotTaken = static_cast<std::size_t>(-1);
    std::vector<std::size_t> taken_by(items.size(), kNotTaken);
    ScanWorkers workers;
    workers.slots.resize(worker_count);
    workers.threads.reserve(worker_count);
    const std::span<ScanItem> all(items);
    const std::span<std::size_t> takers(taken_by);
    for (std::size_t w = 0; w < worker_count; ++w) {
      ScanWorkers::Slot& slot = workers.slots[w];
      // A thread that cannot start throws here; the started ones are joined
      // as `workers` goes, before `items` and `query` do.
      workers.threads.emplace_back([all, &next, takers, w, &query, worker_root, max_read_bytes,
                                    &slot] {
        run_worker(all, next, takers, w, query, worker_root, max_read_bytes, slot);
      });
    }
    std::vector<ScanHit> hits = join_scan_workers(workers);
    // Each worker's hits are in the order it took its files, and one file's
    // hits all come from one worker: a stable sort by position restores the
    // candidate order and keeps each file's tag order.
    std::stable_sort(hits.begin(), hits.end(), [](const ScanHit& a, const ScanHit& b) {
      return a.position < b.position;
    });
    if (key && !name.empty()) {
      // A file read whole whose tags hold no such name, unless the worker
      // that took it failed (or none did): a repeat need not read it while its
      // stamp stays.
      std::vector<bool> quiet(items.size(), false);
      for (std::size_t i = 0; i < items.size(); ++i) {
        quiet[i] = items[i].content.has_value() && taken_by[i] != kNotTaken &&
                   !workers.slots[taken_by[i]].failed;
      }
      for (const ScanHit& hit : hits) {
        // Items are in position order.
        const auto item = std::lower_bound(
            items.begin(), items.end(), hit.position,
            [](const ScanItem& it, std::size_t position) { return it.position < position; });
        if (item != items.end()) quiet[static_cast<std::size_t>(item - items.begin())] = false;
      }
      std::vector<NameAbsence::Absent> absent;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (!quiet[i]) continue;
        const std::size_t at = items[i].position;
        if (!on_disk) {
          absent.push_back({kept[at], FileStamp{}});
        } else if (stamps[at] && stamp_settled(*stamps[at], now_ns)) {
          absent.push_back({kept[at], *stamps[at]});
        }
      }
      NameAbsence::shared().remember(*key, name, absent);
    }
    std::move(hits.begin(), hits.end(), std::back_inserter(result.hits));
    // Never stalls: a read gives at least one entry.
    start += std::max<std::size_t>(items.size(), 1);
  }
  return result;
}

namespace seams {

void set_worker_hook(WorkerHook hook) { g_worker_hook.store(hook); }

void set_wall_clock(WallClock clock) { g_wall_clock.store(clock); }

}  // namespace seams

}  // namespace qm::index::tags

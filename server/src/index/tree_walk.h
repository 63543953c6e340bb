#pragma once
// The parallel walk under both forms of the working-tree walk (scan.h): a
// shared stack of folders served by worker threads, each folder read with one
// listing, filtered (entry_filter.h), matched against its ignore files
// (ignore_stack.h) and turned into records.
//
// Fixed settings: hidden entries are walked; ".ignore" files always count;
// ".gitignore" files and the repository's "info/exclude" count only when the
// root holds a ".git" entry; nothing above the root and no per-user excludes
// are read; symbolic links are never followed (a link is a record of its own,
// with its own size); ignore files are opened without following a link, so
// none is read from outside the tree. Records come from regular files and
// links whose metadata can be read; folders, FIFOs, sockets, devices and
// whatever cannot be read give none, and no error.
//
// Runs on the caller's thread plus up to threads - 1 workers, each started
// only when folders wait and no thread is free to take them (a small tree is
// walked by the caller alone), all ended before it returns. Exceptions inside a worker's folder are caught there (that folder's
// remaining work is lost, the walk goes on).
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "index/scanned_file.h"
#include "index/unreadable_folder.h"

namespace qm::index::scan {

// Limits a walk to what lies on the way to, or inside, the scope paths (all
// in the record path form).
struct WalkFocus {
  std::unordered_set<std::string> scopes;   // changed paths, files or folders
  std::unordered_set<std::string> folders;  // the folders leading to them
  // The path or one of its ancestor folders is a scope.
  bool covers(std::string_view path) const;
};

// Gets the records of one folder at a time, from any worker thread.
using RecordSink = std::function<void(std::vector<ScannedFile>&&)>;

// Walks `root` (absolute). `focus` null walks everything. Setting `stop` makes
// the workers drop the folders not yet begun. An unreadable root gives nothing.
// Folders (the root included) that exist but cannot be opened, for any reason
// but their absence (permission, descriptors used up), are added to
// `unreadable`: what lies below them is unknown, not gone.
void walk_tree(const std::filesystem::path& root, const WalkFocus* focus, std::size_t threads,
               const RecordSink& sink, std::atomic<bool>& stop,
               std::vector<UnreadableFolder>& unreadable);

// The thread count of every walk: min(walk_thread_count(), processors online),
// the former alone when the processors cannot be counted.
std::size_t walk_threads();

// The record path form of raw relative-path bytes: invalid UTF-8 as U+FFFD,
// every "\" as "/".
std::string path_text(std::string_view raw);

}  // namespace qm::index::scan

#pragma once
// The working-tree walk: the files of a repository's working tree as
// ScannedFile records, for the index pass and the disk-view tree listing.
// Ignore files, the fixed entry filter and the thread count are described in
// tree_walk.h and entry_filter.h. Neither walk touches the index database.
//
// Each walk runs on its caller's thread (a blocking job, never an asynchronous
// task) plus worker threads that end before it returns; several walks may run
// at once. Neither fails: what cannot be read gives no record.
//
// Two names can give one record path (a file "a\\b" beside "a/b", or names
// that differ only in bytes that are not UTF-8): each path is recorded once,
// the smallest record by size and times, so that walks of an unchanged tree
// agree with each other and the index never sees a change that is not there.
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "index/scanned_file.h"
#include "index/unreadable_folder.h"

namespace qm::index::scan {

struct WalkedFiles {
  std::vector<ScannedFile> files;  // sorted by path, in byte order; each path once
  bool truncated = false;          // the tree held more than the limit
  // Folders that exist but could not be listed: the walk is partial there.
  std::vector<UnreadableFolder> unreadable;
};

// Every file of the tree under `root` (an absolute path), cut to the `limit`
// smallest paths of the whole tree. The cut does not depend on the order the
// workers met the files, so two walks of an unchanged tree give the same
// records; the price is that a truncated tree is still walked whole.
WalkedFiles walk_files(const std::filesystem::path& root, std::size_t limit);

// The files at or below the `scopes` paths (files or folders, relative to
// root in the record path form), entering only folders that are scopes, lie
// inside one, or are among `folders` (the folders leading to the scopes).
// Sorted by path, never cut (`truncated` is false). A scope that no longer
// exists, or lies inside an ignored or filtered folder, gives nothing.
WalkedFiles walk_focused(const std::filesystem::path& root, std::span<const std::string> scopes,
                         std::span<const std::string> folders);

}  // namespace qm::index::scan

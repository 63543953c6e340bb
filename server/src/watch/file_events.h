#pragma once
// The file-event part of opening a repository: find the checkout's roots and
// its separate git directories, create the file watcher over them and watch
// the git directories that lie outside the checkout.
//
// The opening job calls it only when file events are enabled
// (Config::fs_events), then calls the watcher's mark_active(), puts it
// into the RepoState's watcher slot and closes the one it replaces.
// Blocking (it walks the checkout); runs on the opening job's thread.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "os/tree_watch.h"

namespace qm::state {
class RepoState;
}
namespace qm::fswatch {
class FileWatcher;
}

namespace qm::watch {

// The separate git directories of a checkout, as a ".git" file names them: its
// own git directory and the common one its "commondir" names (canonical when
// that resolves). Empty when ".git" is a folder, is missing or unreadable;
// only what was found before a missing or unreadable file.
std::vector<std::filesystem::path> separate_git_dirs(const std::filesystem::path& checkout);

// The watcher of `repo`, or null when it could not be made; then the warning
// "file events unavailable; polling instead" (slug, error) was logged. A git
// directory that cannot be watched logs "could not watch git directory" (dir,
// error) and the others go on. A git directory is watched only when its
// canonical path holds a HEAD file and is neither "/" nor the checkout nor a
// folder above it: a ".git" file naming "/" would otherwise watch the disk.
std::shared_ptr<fswatch::FileWatcher> open_file_watcher(
    const state::RepoState& repo, std::size_t max_folders = os::TreeWatch::kDefaultMaxFolders);

}  // namespace qm::watch

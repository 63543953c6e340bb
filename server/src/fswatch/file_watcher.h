#pragma once
// FileWatcher: a repository's file watcher. It watches the checkout (and the
// separate git directories it is given) recursively and hands every
// notification to on_fs_event with its WatchContext.
//
// Noise folders, "*.noindex" folders and a git directory's "objects" and
// "logs" are never watched. When a folder that appears later cannot be watched
// (the kernel's watch limit), the watcher degrades once: it stops delivering,
// clears events_active, requests a full rescan, wakes the poller and logs
// "file events unavailable; polling instead" (target veld_mark::fswatch).
//
// Made by the repository's opening job; closed by whoever takes it out of the
// RepoState's watcher slot. close() may be called from any thread, returns
// quickly, and no callback follows it; the destructor closes too.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "fswatch/on_fs_event.h"
#include "os/tree_watch.h"

namespace qm::fswatch {

class FileWatcher {
 public:
  // Watches `checkout` (the first work-tree prefix of `context`); `slug` names
  // the repository in the log. The error text on failure, with every watch
  // made so far removed again: no inotify instance, the kernel's watch limit
  // or more than `max_folders` folders.
  static std::variant<std::shared_ptr<FileWatcher>, std::string> create(
      WatchContext context, const std::filesystem::path& checkout, std::string slug,
      std::size_t max_folders = os::TreeWatch::kDefaultMaxFolders);

  // Watches a git directory outside the checkout (its objects and logs left
  // out). Nothing when done, else the error text; the watcher goes on.
  std::optional<std::string> watch_git_dir(const std::filesystem::path& dir);

  // Sets the PendingChanges' events_active, unless the watcher has already
  // degraded (then the flag stays false). The opening job calls this in place
  // of setting the flag itself, so a degrade that raced the opening wins.
  void mark_active();
  // True once the watcher stopped delivering after a watch it needed failed.
  bool degraded() const;

  void close();
  ~FileWatcher();

  const std::shared_ptr<PendingChanges>& pending() const;

  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  struct Shared;

 private:
  FileWatcher(std::shared_ptr<Shared> shared, std::shared_ptr<os::TreeWatch> watch);
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<os::TreeWatch> watch_;
};

}  // namespace qm::fswatch

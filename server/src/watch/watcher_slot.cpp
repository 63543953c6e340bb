/*
 * Retires a repository's file watcher: empty the slot, clear events-active, then close, in that
 * order.
 */
#include "watch/watcher_slot.h"

#include "fswatch/file_watcher.h"
#include "fswatch/pending_changes.h"

namespace qm::watch {

void close_file_watcher(state::RepoState& repo) {
  auto watcher = repo.set_fs_watcher(nullptr);
  if (!watcher) return;
  watcher->pending()->events_active = false;
  watcher->close();
}

}  // namespace qm::watch

#include "watch/watcher_slot.h"

namespace qm::watch {

void close_file_watcher(app::RepoState& repo) {
  auto watcher = repo.set_fs_watcher(nullptr);
  if (!watcher) return;
  // The file-event layer fills this in: clear events-active, close the watcher.
}

}  // namespace qm::watch

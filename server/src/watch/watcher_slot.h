#pragma once
// The file watcher a repository's opening installs, and its removal when the
// repository becomes unavailable or stops being watched. While a watcher is in
// the slot, the events-active flag of the repository's pending changes is set;
// a removed watcher is closed, and the flag cleared first, so the indexer and
// the poller fall back to polling before the last event is lost.
#include <memory>

#include "state/repo_state.h"

namespace qm::watch {

// Takes the watcher out of the repository's slot; if there was one, clears
// events-active and closes it. Cheap: closing leaves the kernel work to the
// notification thread.
void close_file_watcher(state::RepoState& repo);

}  // namespace qm::watch

#pragma once
// The file watcher's callback: turns one notification into recorded
// working-tree paths, a full rescan and wake-ups of the repository's indexer
// and git poller. Runs on the notification thread; takes the PendingChanges
// lock only for the insert loop and never waits for the indexer.
#include <memory>

#include "fswatch/classify.h"
#include "fswatch/pending_changes.h"
#include "os/tree_watch.h"

namespace qm::fswatch {

struct WatchContext {
  WatchPrefixes prefixes;
  std::shared_ptr<PendingChanges> pending;
};

void on_fs_event(const WatchContext& context, const os::FsNotification& notification);

}  // namespace qm::fswatch

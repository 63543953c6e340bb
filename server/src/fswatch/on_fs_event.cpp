/*
 * Turns one watcher notification into updates of the shared PendingChanges. An error, a rescan
 * event or a path classified as a full rescan ends the call by asking for a full rescan and waking
 * the git poller. Otherwise the event's paths are sorted into working-tree paths, recorded
 * together after the loop, and git state changes, which only wake the poller.
 */
#include "fswatch/on_fs_event.h"

#include <string>
#include <vector>

#include "runtime/log.h"

namespace qm::fswatch {

namespace {

constexpr std::string_view kTarget = "veld_mark::fswatch";

void rescan_and_wake(PendingChanges& pending) {
  request_full_rescan(pending);
  pending.git_wake.notify();
}

}  // namespace

void on_fs_event(const WatchContext& context, const os::FsNotification& notification) {
  PendingChanges& pending = *context.pending;
  if (const auto* error = std::get_if<os::FsError>(&notification)) {
    logging::write(logging::Level::Debug, kTarget, "file watcher error; scheduling a full rescan",
                   {{"error", error->text}});
    rescan_and_wake(pending);
    return;
  }
  const auto& event = std::get<os::FsEvent>(notification);
  if (event.rescan) {
    rescan_and_wake(pending);
    return;
  }
  const bool metadata_only = event.kind == os::FsEvent::Kind::ModifyMetadata;
  std::vector<std::string> paths;
  bool git_changed = false;
  bool refs_changed = false;
  // A path that calls for a full rescan returns from inside the loop, so the working-tree paths
  // gathered before it are never recorded; the rescan covers them.
  for (std::size_t i = 0; i < event.paths.size(); ++i) {
    PathClass c = classify_path(context.prefixes, event.paths[i]);
    switch (c.kind) {
      case PathClass::Kind::FullRescan:
        rescan_and_wake(pending);
        return;
      case PathClass::Kind::GitStateChanged:
        git_changed = true;
        refs_changed = refs_changed || c.refs;
        break;
      case PathClass::Kind::Ignored:
        break;
      case PathClass::Kind::WorkTree: {
        // A folder's own times change whenever an entry inside it does; the
        // entry's event already says what changed.
        const bool is_dir = i < event.is_dir.size() && event.is_dir[i];
        if (metadata_only && is_dir) break;
        paths.push_back(std::move(c.rel));
        break;
      }
    }
  }
  record_paths(pending, std::move(paths));
  if (git_changed) {
    if (refs_changed) {
      // Both refs values are written before the notify below, so a poller woken by it already
      // finds them set.
      pending.refs_touches.fetch_add(1);
      pending.refs_touched.store(true);
    }
    pending.git_wake.notify();
  }
}

}  // namespace qm::fswatch

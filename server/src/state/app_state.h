#pragma once
// AppState: everything that lives longer than one request. Built once at
// start-up, after the databases, pools and the event channel exist, and shared
// by pointer with the router, every handler and every background task. Never
// replaced as a whole; the two maps change entry by entry.
#include <memory>
#include <string>
#include <vector>

#include "state/repo_state.h"
#include "config/config.h"
#include "events/events.h"
#include "runtime/permit_lock.h"
#include "runtime/sharded_map.h"
#include "runtime/task_handle.h"
#include "store/index_db.h"
#include "store/main_db.h"

namespace qm::state {

// The watcher registry's entry for one repository: the handles of its watch
// tasks, which the end of serving aborts. Releasing a handle without aborting
// leaves its task running.
struct RepoWatch {
  std::vector<runtime::TaskHandle> tasks;
  void abort_all() const;
};

struct AppState {
  store::MainDb db;
  store::IndexDb index_db;
  // base::now_rfc3339 when the state was built; the health reply's "started_at".
  std::string started_at;
  std::shared_ptr<const Config> config;
  // One index pass at a time in the whole server. Passes take it from their
  // blocking jobs and wait without a time limit.
  std::shared_ptr<runtime::PermitLock> scan_lock;
  // The watched repositories by slug (exact, case-sensitive).
  runtime::ShardedMap<std::shared_ptr<RepoState>> repos;
  // The watcher registry by slug.
  runtime::ShardedMap<RepoWatch> watchers;
  events::Sender events;

  // Puts the filled record behind its shared pointer, with a new scan_lock and
  // both maps empty.
  static std::shared_ptr<AppState> create(store::MainDb db, store::IndexDb index_db,
                                          std::string started_at,
                                          std::shared_ptr<const Config> config,
                                          events::Sender events);

  // Aborts every task held in the watcher registry, shard by shard; never
  // waits for a task. Used when serving has ended.
  void abort_watchers() const;
};

}  // namespace qm::state

/*
 * Assembles the shared server state and stops the watch tasks registered in it. Aborting walks
 * from the registry to each entry's handles and removes nothing from either.
 */
#include "state/app_state.h"

namespace qm::state {

void RepoWatch::abort_all() const {
  for (const auto& t : tasks) t.abort();
}

std::shared_ptr<AppState> AppState::create(store::MainDb db, store::IndexDb index_db,
                                           std::string started_at,
                                           std::shared_ptr<const Config> config,
                                           events::Sender events) {
  // The initialisers are matched by position, so they must follow the field order of AppState; the
  // two empty braces are repos and watchers. A field added in the middle needs its value at the
  // same place here.
  return std::shared_ptr<AppState>(new AppState{std::move(db),
                                                std::move(index_db),
                                                std::move(started_at),
                                                std::move(config),
                                                std::make_shared<runtime::PermitLock>(),
                                                {},
                                                {},
                                                std::move(events)});
}

void AppState::abort_watchers() const {
  watchers.for_each([](const std::string&, const RepoWatch& w) { w.abort_all(); });
}

}  // namespace qm::state

#pragma once
// The indexer of one watched repository: the background task of kind
// "indexer" that its supervisor starts and restarts.
//
// For now it only keeps the wake-ups flowing: with indexing switched off it
// logs "indexing disabled" and ends (the supervisor does not restart a task
// that ended); otherwise it waits on the repository's index kick and the
// pending changes' wake-up for ever, and at each wake-up takes the batch of
// changed paths and drops it, so pending changes never pile up. No pass runs,
// nothing is stored or announced.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "app/app_state.h"
#include "app/repo_state.h"

namespace qm::index {

boost::asio::awaitable<void> indexer_task(std::shared_ptr<app::AppState> state,
                                          std::shared_ptr<app::RepoState> repo);

}  // namespace qm::index

#include "index/indexer_task.h"

#include <variant>

#include "fswatch/pending_changes.h"
#include "runtime/first_of.h"
#include "runtime/log.h"

namespace qm::index {

boost::asio::awaitable<void> indexer_task(std::shared_ptr<app::AppState> state,
                                          std::shared_ptr<app::RepoState> repo) {
  if (!state->config->index_enabled) {
    logging::info("veld_mark::index", "indexing disabled", {{"slug", repo->slug}});
    co_return;
  }
  runtime::FirstOf<bool, bool> first;
  for (;;) {
    co_await first.wait(repo->index_kick->wait(), repo->pending->index_wake.wait());
    // Taken so the pending set stays small until passes run here.
    auto dropped = fswatch::next_batch(*repo->pending, false);
  }
}

}  // namespace qm::index

#include "index/indexer_task.h"

#include "runtime/log.h"

namespace qm::index {

boost::asio::awaitable<void> indexer_task(std::shared_ptr<app::AppState> state,
                                          std::shared_ptr<app::RepoState> repo) {
  if (!state->config->index_enabled) {
    logging::info("veld_mark::index", "indexing disabled", {{"slug", repo->slug}});
    co_return;
  }
  for (;;) {
    co_await repo->index_kick->wait();
  }
}

}  // namespace qm::index

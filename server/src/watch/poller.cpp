#include "watch/poller.h"

#include "app/app_state.h"

namespace qm::watch::poller {

boost::asio::awaitable<void> poll_repo(std::shared_ptr<app::AppState>,
                                       std::shared_ptr<app::RepoState>) {
  co_return;
}

}  // namespace qm::watch::poller

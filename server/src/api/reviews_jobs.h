#pragma once
// What every comment and review route shares: the repository of the slug,
// taken from the state's map only (no database, no look at the checkout, so
// comments of an unavailable repository stay readable and writable), and the
// one shape of their database work: a blocking job on one pooled connection
// of the main database.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "api/blocking.h"
#include "app/app_state.h"
#include "app/repo_state.h"

namespace qm::api::reviews {

// 404 "no such repo '{slug}'" when the map has no such slug.
std::shared_ptr<app::RepoState> repo_by_slug(const app::AppState& state, const std::string& slug);

// Runs `work(conn)` through run_blocking; an ApiError it throws comes back
// unchanged, a storage failure as busy (503) or internal (500).
template <class F, class R = std::invoke_result_t<F&, db::Connection&>>
boost::asio::awaitable<R> on_main_db(const app::AppState& state, F work) {
  auto job = [db = state.db, work = std::move(work)]() mutable -> R {
    auto conn = db.conn();
    return work(*conn);
  };
  return run_blocking(std::move(job));
}

}  // namespace qm::api::reviews

#pragma once
// The routes that show and steer a repository's code index:
//
//   GET  /api/r/{slug}/index          the IndexState (zeros before any pass)
//   GET  /api/r/{slug}/stats          {"slug", "index", "diff_cache", "commit_cache",
//                                     "blob_cache", "tree_cache", "branches_cached",
//                                     "generation"}, in this order
//   POST /api/r/{slug}/index/refresh  [?full=true|false] {"full": …, "ok": true}
//
// A refresh marks the repository for a full rescan and kicks its indexer; a
// full one first deletes every file row, all searchable text and the
// counters of the state row (generation + 1, last scan kept) in one
// transaction, and requests nothing when that fails. "generation" of /stats
// is the in-memory one, which catches up with "index"."generation" at the
// next pass that does work. None of them sends an event.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "state/app_state.h"
#include "state/repo_state.h"
#include "http/http_types.h"
#include "http/query_reader.h"
#include "http/router.h"
#include "index/index_state.h"
#include "store/index_db.h"

namespace qm::api::tree {

struct RefreshQuery {
  bool full = false;
  static RefreshQuery from_query(http::QueryReader& q) {
    return {q.optional_bool("full").value_or(false)};
  }
};

index::IndexState index_status_job(const store::IndexDb& index_db, std::int64_t repo_id);

// The empty-index reset of a full refresh (see above); a repository without a
// state row is left without one.
void reset_index_job(const store::IndexDb& index_db, std::int64_t repo_id);

boost::asio::awaitable<http::HttpResponse> index_status(std::shared_ptr<state::AppState> state,
                                                  std::string slug);
boost::asio::awaitable<http::HttpResponse> stats(std::shared_ptr<state::AppState> state, std::string slug);
boost::asio::awaitable<http::HttpResponse> refresh_index(std::shared_ptr<state::AppState> state,
                                                   std::string slug, RefreshQuery query);

void index_status_routes(http::Router& router, std::shared_ptr<state::AppState> state);

}  // namespace qm::api::tree

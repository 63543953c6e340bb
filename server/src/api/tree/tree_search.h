#pragma once
// GET /api/r/{slug}/search: the code search of the search bar and of agents.
// Without a view (no kind, a blank one or "disk") it searches the working tree
// through the code index; any other kind searches that view's own files.
// Reply: {"query", "files": [{"path", "hits": [{"line", "text", "clipped"?}],
// "total", "lang", "path_match"?}], "file_count", "match_count", "truncated",
// "took_ms", "index", "hint"?}.
//
// Failures: the query string's 400 (`case`, `word` other than true or false, a
// `limit` that is not an unsigned number, a repeated key), the repository
// lookup's, a busy index database (503), and for views the view's own errors.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "state/app_state.h"
#include "state/repo_state.h"
#include "http/http_types.h"
#include "http/json_fields.h"
#include "http/query_reader.h"
#include "http/router.h"
#include "index/search_index.h"
#include "store/index_db.h"
#include "views/view_ref.h"

namespace qm::api::tree {

struct SearchParams {
  index::search::SearchQuery query;
  static SearchParams from_query(http::QueryReader& q);
};

// The reply's keys into an open object.
void write_search_result(json_fields::JsonObject& obj, const index::search::SearchResult& result);

// The working-tree search on one index connection.
index::search::SearchResult search_index_job(const store::IndexDb& index_db,
                                             const index::search::SearchRepo& repo,
                                             const index::search::SearchQuery& query,
                                             std::uint64_t max_file_bytes);

// The search of any other view: the view's own files (at its head commit, or
// on disk for a worktree's uncommitted view), at most 300 files whatever
// `limit` says, read up to `max_read_bytes` each. Throws the view's ApiError.
index::search::SearchResult search_view_job(const state::AppState& state, const state::RepoState& repo,
                                            const views::ViewRef& view,
                                            const index::search::SearchQuery& query,
                                            std::size_t index_max_files,
                                            std::uint64_t max_read_bytes);

boost::asio::awaitable<http::HttpResponse> search(std::shared_ptr<state::AppState> state, std::string slug,
                                            SearchParams params);

void search_routes(http::Router& router, std::shared_ptr<state::AppState> state);

}  // namespace qm::api::tree

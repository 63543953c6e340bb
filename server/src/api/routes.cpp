/*
 * Builds the server's one router by passing it, by reference, through each route family in turn,
 * then returns it by value. The families get the shared state itself, while the site routes get
 * just its config. A new family is reachable once its mounting function is called here.
 */
#include "api/routes.h"

#include "api/diff/blob.h"
#include "api/branches/branches.h"
#include "api/comments/comments.h"
#include "api/diff/commit_preview.h"
#include "api/tree/file_list.h"
#include "api/reviews/reviews.h"
#include "api/diff/rows.h"
#include "api/health.h"
#include "api/tree/index_status.h"
#include "api/diff/preview.h"
#include "api/tree/tree_symbols.h"
#include "api/repos/repos.h"
#include "api/site_routes.h"
#include "api/sources/sources_routes.h"
#include "api/tree/tree_search.h"
#include "api/tree/tree_tags.h"
#include "api/diff/view_diff.h"
#include "api/workstreams/workstream_artifacts.h"
#include "api/workstreams/workstreams.h"
#include "api/ws/ws_session.h"
#include "state/app_state.h"

namespace qm::api {

http::Router router(const std::shared_ptr<state::AppState>& state) {
  http::Router r;
  health_routes(r, state);
  repos::repo_routes(r, state);
  sources::source_routes(r, state);
  branches::branch_routes(r, state);
  diff::diff_routes(r, state);
  diff::commit_preview_routes(r, state);
  diff::preview_routes(r, state);
  diff::rows_routes(r, state);
  diff::blob_routes(r, state);
  tree::file_list_routes(r, state);
  tree::tags_routes(r, state);
  tree::search_routes(r, state);
  tree::symbol_routes(r, state);
  tree::index_status_routes(r, state);
  workstreams::workstreams_routes(r, state);
  comment_handlers::comment_routes(r, state);
  review_handlers::review_routes(r, state);
  artifacts::artifact_routes(r, state);
  ws::ws_routes(r, state);
  // Both the state and its config must be set, as this dereferences the two. The config is read
  // during the call to build the static site, and the same call installs the fallback for paths
  // without a route of their own.
  site_routes(r, *state->config);
  return r;
}

}  // namespace qm::api

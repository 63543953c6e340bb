#include "api/routes.h"

#include "api/blob.h"
#include "api/branches.h"
#include "api/comments.h"
#include "api/commit_preview.h"
#include "api/file_list.h"
#include "api/reviews.h"
#include "api/rows.h"
#include "api/health.h"
#include "api/index_status.h"
#include "api/preview.h"
#include "api/tree_symbols.h"
#include "api/repos.h"
#include "api/site_routes.h"
#include "api/sources_routes.h"
#include "api/tree_search.h"
#include "api/tree_tags.h"
#include "api/view_diff.h"
#include "api/workstream_artifacts.h"
#include "api/workstreams.h"
#include "api/ws_session.h"
#include "state/app_state.h"

namespace qm::api {

Router router(const std::shared_ptr<state::AppState>& state) {
  Router r;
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
  comments::comment_routes(r, state);
  reviews::review_routes(r, state);
  artifacts::artifact_routes(r, state);
  ws::ws_routes(r, state);
  site_routes(r, *state->config);
  return r;
}

}  // namespace qm::api

/*
 * Looks a slug up in the state's map and hands back shared ownership, or throws not_found.
 */
#include "api/reviews_jobs.h"

#include "base/api_error.h"

namespace qm::api::reviews {

std::shared_ptr<state::RepoState> repo_by_slug(const state::AppState& state, const std::string& slug) {
  auto repo = state.repos.get(slug);
  if (!repo) throw ApiError::not_found("no such repo '" + slug + "'");
  return std::move(*repo);
}

}  // namespace qm::api::reviews

/*
 * Builds the list by visiting the repository map once, reading each entry's availability at the
 * moment of its visit.
 */
#include "api/repo_availability.h"

namespace qm::api {

std::vector<RepoSummary> repo_availability_json(const app::AppState& state) {
  std::vector<RepoSummary> out;
  state.repos.for_each([&out](const std::string&, const std::shared_ptr<app::RepoState>& r) {
    out.push_back({r->slug, r->name, r->rel_path, r->availability.get(), r->source_id});
  });
  return out;
}

}  // namespace qm::api

#pragma once
// The summary of every watched repository that the repository list shows next
// to its stored rows: identity and current availability, copied out of the
// shared state so no lock is held while the reply is written.
#include <cstdint>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/availability.h"

namespace qm::api {

struct RepoSummary {
  std::string slug;
  std::string name;
  std::string rel_path;
  app::RepoAvailability availability;
  std::int64_t source_id = 0;
};

// One summary per entry of AppState.repos, in the map's own order.
std::vector<RepoSummary> repo_availability_json(const app::AppState& state);

}  // namespace qm::api

#pragma once
// RepoSummary: one watched repository as lists show it (the repository list,
// the reply of an add), copied out of the shared state so no lock is held
// while a reply is written; and the JSON writers of a summary and of a
// repository's availability.
#include <cstdint>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "state/availability.h"
#include "http/json_fields.h"

namespace qm::api {

// Fields in the order of the JSON form.
struct RepoSummary {
  std::string slug;
  std::string name;  // the display name
  std::string rel_path;
  std::int64_t source_id = 0;
  state::RepoAvailability availability;
};

// One summary per entry of AppState.repos, in the map's own (undefined) order.
std::vector<RepoSummary> repo_summaries(const state::AppState& state);

// "availability": {"state": "starting" | "ready" | "unavailable"}, with
// "reason" after "state" only when unavailable.
void write_availability_field(json_fields::JsonObject& obj,
                              const state::RepoAvailability& availability);

// {"slug","name","rel_path","source_id","availability"}, in this order.
void write_repo_summary(std::string& out, const RepoSummary& summary);

}  // namespace qm::api

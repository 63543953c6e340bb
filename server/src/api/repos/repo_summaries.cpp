/*
 * Copies the watched repositories out of the shared map and turns such copies into JSON.
 * write_availability_field adds to an object the caller has already opened, so other replies can
 * use it too; write_repo_summary opens and ends its own object and ends with that field.
 */
#include "api/repos/repo_summaries.h"

namespace qm::api {

std::vector<RepoSummary> repo_summaries(const state::AppState& state) {
  std::vector<RepoSummary> out;
  state.repos.for_each([&out](const std::string&, const std::shared_ptr<state::RepoState>& r) {
    // The braces fill RepoSummary by position, so this order must follow the struct's, with
    // source_id before availability.
    out.push_back({r->slug, r->name, r->rel_path, r->source_id, r->availability.get()});
  });
  return out;
}

void write_availability_field(json_fields::JsonObject& obj,
                              const state::RepoAvailability& availability) {
  json_fields::write_object_field(obj, "availability", [&](json_fields::JsonObject& inner) {
    json_fields::write_str_field(inner, "state", availability.state_text());
    if (availability.state == state::RepoAvailability::State::Unavailable) {
      json_fields::write_str_field(inner, "reason", availability.reason);
    }
  });
}

void write_repo_summary(std::string& out, const RepoSummary& summary) {
  json_fields::JsonObject obj = json_fields::begin_object(out);
  json_fields::write_str_field(obj, "slug", summary.slug);
  json_fields::write_str_field(obj, "name", summary.name);
  json_fields::write_str_field(obj, "rel_path", summary.rel_path);
  json_fields::write_i64_field(obj, "source_id", summary.source_id);
  write_availability_field(obj, summary.availability);
  json_fields::end_object(obj);
}

}  // namespace qm::api

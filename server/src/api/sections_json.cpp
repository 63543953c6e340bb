/*
 * Writes one sections state as JSON by appending to the caller's string, so the same writer can
 * fill a whole reply body or part of a larger message. The response function wraps that writer and
 * adds no fields of its own.
 */
#include "api/sections_json.h"

#include "http/json_fields.h"
#include "http/responses.h"

namespace qm::api::branch_sections {

using json_fields::JsonObject;

void write_sections_state(std::string& out, const events::SectionsState& state) {
  JsonObject obj = json_fields::begin_object(out);
  json_fields::write_i64_field(obj, "revision", state.revision);
  json_fields::write_array_field(obj, "sections", state.sections,
                                 [](std::string& o, const events::BranchSection& section) {
                                   // Each section opens and closes its own object inside the
                                   // array; the begin and end calls must stay paired.
                                   JsonObject so = json_fields::begin_object(o);
                                   json_fields::write_str_field(so, "id", section.id);
                                   json_fields::write_str_field(so, "name", section.name);
                                   json_fields::write_str_field(so, "kind", section.kind);
                                   json_fields::write_i64_field(so, "position", section.position);
                                   json_fields::end_object(so);
                                 });
  // Branch names become member names here, so a branch main in section s1 is written as "main":
  // "s1".
  json_fields::write_object_field(obj, "memberships", [&](JsonObject& members) {
    for (const auto& [branch, section_id] : state.memberships)
      json_fields::write_str_field(members, branch, section_id);
  });
  json_fields::end_object(obj);
}

http::HttpResponse sections_json_response(const events::SectionsState& state) {
  return http::json_record_response([&](std::string& out) { write_sections_state(out, state); });
}

}  // namespace qm::api::branch_sections

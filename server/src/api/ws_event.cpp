/*
 * Turns one change event into the JSON text of one frame. encode_event opens an object over a
 * local string and visits the event's variant; overload resolution then picks the write_fields for
 * the alternative held, which appends the "type" tag and then that alternative's own fields. All
 * writers append to the same string, so the order of calls is the order of the text, and a nested
 * object must be ended before its parent is written to again.
 */
#include "api/ws_event.h"

#include <type_traits>

#include "api/diff_json.h"
#include "http/json_fields.h"
#include "http/json_string_array.h"

namespace qm::api::ws {

namespace {

using json_fields::JsonObject;
using E = events::ChangeEvent;

// Adds one field, "state", whose value is an object of its own. Sections go out as an array, which
// keeps their order, while memberships become an object with the branch as key and the section id
// as value, such as "memberships":{"main":"s1"}.
void write_sections(JsonObject& obj, const events::SectionsState& s) {
  json_fields::write_key(obj, "state");
  JsonObject st = json_fields::begin_object(obj.out);
  json_fields::write_i64_field(st, "revision", s.revision);
  json_fields::write_key(st, "sections");
  st.out.push_back('[');
  // The commas between array elements are written here by hand: two sections give [{...},{...}]
  // and an empty list gives [].
  bool first = true;
  for (const auto& section : s.sections) {
    if (!first) st.out.push_back(',');
    first = false;
    JsonObject so = json_fields::begin_object(st.out);
    json_fields::write_str_field(so, "id", section.id);
    json_fields::write_str_field(so, "name", section.name);
    json_fields::write_str_field(so, "kind", section.kind);
    json_fields::write_i64_field(so, "position", section.position);
    json_fields::end_object(so);
  }
  st.out.push_back(']');
  json_fields::write_key(st, "memberships");
  JsonObject members = json_fields::begin_object(st.out);
  for (const auto& [branch, section_id] : s.memberships) {
    json_fields::write_str_field(members, branch, section_id);
  }
  json_fields::end_object(members);
  json_fields::end_object(st);
}

void write_fields(JsonObject& obj, const E::Resync&) {
  json_fields::write_str_field(obj, "type", "resync");
}

void write_fields(JsonObject& obj, const E::Changed& e) {
  json_fields::write_str_field(obj, "type", "changed");
  json_fields::write_str_field(obj, "slug", e.slug);
  // write_key puts down the name alone, so the array has to be appended straight after it, before
  // any other field.
  json_fields::write_key(obj, "refs");
  json::write_string_array(e.refs, obj.out);
}

void write_fields(JsonObject& obj, const E::GitOperation& e) {
  json_fields::write_str_field(obj, "type", "git_operation");
  json_fields::write_str_field(obj, "slug", e.slug);
  diff_json::write_operation_field(obj, e.operation);
}

void write_fields(JsonObject& obj, const E::ComparisonBaseChanged& e) {
  json_fields::write_str_field(obj, "type", "comparison_base_changed");
  json_fields::write_str_field(obj, "slug", e.slug);
  json_fields::write_opt_str_field(obj, "branch", e.branch);
}

void write_fields(JsonObject& obj, const E::BranchActivityChanged& e) {
  json_fields::write_str_field(obj, "type", "branch_activity_changed");
  json_fields::write_str_field(obj, "slug", e.slug);
  json_fields::write_str_field(obj, "branch", e.branch);
  json_fields::write_i64_field(obj, "touched_at", e.touched_at);
  // An empty optional is written as an explicit null, so the key is present in each of these
  // events and false stays distinct from no value.
  if (e.described) {
    json_fields::write_bool_field(obj, "described", *e.described);
  } else {
    json_fields::write_null_field(obj, "described");
  }
}

void write_fields(JsonObject& obj, const E::BranchSectionsChanged& e) {
  json_fields::write_str_field(obj, "type", "branch_sections_changed");
  json_fields::write_str_field(obj, "slug", e.slug);
  write_sections(obj, e.state);
}

void write_fields(JsonObject& obj, const E::Indexed& e) {
  json_fields::write_str_field(obj, "type", "indexed");
  json_fields::write_str_field(obj, "slug", e.slug);
  json_fields::write_i64_field(obj, "generation", e.generation);
  json_fields::write_i64_field(obj, "files_total", e.files_total);
  json_fields::write_i64_field(obj, "files_indexed", e.files_indexed);
  json_fields::write_bool_field(obj, "files_changed", e.files_changed);
}

void write_fields(JsonObject& obj, const E::ReposChanged&) {
  json_fields::write_str_field(obj, "type", "repos_changed");
}

void write_fields(JsonObject& obj, const E::WorkstreamsChanged&) {
  json_fields::write_str_field(obj, "type", "workstreams_changed");
}

}  // namespace

std::string encode_event(const events::ChangeEvent& event) {
  std::string out;
  // A starting capacity only; a longer event, such as one with many sections, makes the string
  // grow.
  out.reserve(64);
  JsonObject obj = json_fields::begin_object(out);
  // The generic lambda is compiled for each alternative of the variant, so adding an alternative
  // without a matching write_fields overload stops the build.
  std::visit([&obj](const auto& e) { write_fields(obj, e); }, event.value);
  json_fields::end_object(obj);
  return out;
}

}  // namespace qm::api::ws

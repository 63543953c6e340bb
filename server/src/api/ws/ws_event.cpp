/*
 * Turns one change event into the JSON text that a WebSocket session sends as a frame.
 * `encode_event` opens an object over a local string, lets `std::visit` pick the `write_fields`
 * overload for the variant's current alternative, then closes the object. The overloads append
 * straight to that string, so the order of their calls is the order of the keys on the wire.
 */
#include "api/ws/ws_event.h"

#include <type_traits>

#include "api/diff_json.h"
#include "api/sections_json.h"
#include "http/json_fields.h"
#include "http/json_string_array.h"

namespace qm::api::ws {

namespace {

using json_fields::JsonObject;
using E = events::ChangeEvent;

// Also sent by the session in place of events a lagging receiver missed, so it has no slug to
// name.
void write_fields(JsonObject& obj, const E::Resync&) {
  json_fields::write_str_field(obj, "type", "resync");
}

void write_fields(JsonObject& obj, const E::Changed& e) {
  json_fields::write_str_field(obj, "type", "changed");
  json_fields::write_str_field(obj, "slug", e.slug);
  // The key and its value are written in two steps: the array must follow at once, or the JSON
  // breaks.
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
  // Three states reach the page: true, false, and null when the optional is unset, so null must
  // not be folded into false.
  if (e.described) {
    json_fields::write_bool_field(obj, "described", *e.described);
  } else {
    json_fields::write_null_field(obj, "described");
  }
}

void write_fields(JsonObject& obj, const E::BranchSectionsChanged& e) {
  json_fields::write_str_field(obj, "type", "branch_sections_changed");
  json_fields::write_str_field(obj, "slug", e.slug);
  json_fields::write_key(obj, "state");
  branch_sections::write_sections_state(obj.out, e.state);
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
  out.reserve(64);
  JsonObject obj = json_fields::begin_object(out);
  // An alternative without a matching `write_fields` overload fails to compile here. A `Resync`
  // yields {"type":"resync"}.
  std::visit([&obj](const auto& e) { write_fields(obj, e); }, event.value);
  json_fields::end_object(obj);
  return out;
}

}  // namespace qm::api::ws

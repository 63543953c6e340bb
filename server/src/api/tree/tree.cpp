/*
 * Appends the index state to a reply's text, either as an object of its own or as one entry of a
 * larger object; both forms share one writer, so they cannot differ.
 */
#include "api/tree/tree.h"

namespace qm::api::tree {

void write_index_state(std::string& out, const index::IndexState& state) {
  auto obj = json_fields::begin_object(out);
  json_fields::write_i64_field(obj, "generation", state.generation);
  json_fields::write_i64_field(obj, "files_total", state.files_total);
  json_fields::write_i64_field(obj, "files_indexed", state.files_indexed);
  json_fields::write_i64_field(obj, "bytes_indexed", state.bytes_indexed);
  json_fields::write_i64_field(obj, "last_scan_ms", state.last_scan_ms);
  json_fields::write_opt_str_field(obj, "last_scan_at", state.last_scan_at);
  json_fields::write_bool_field(obj, "partial", state.partial);
  json_fields::write_bool_field(obj, "first_scan_done", state.first_scan_done);
  json_fields::end_object(obj);
}

void write_index_entry(json_fields::JsonObject& obj, const index::IndexState& state) {
  json_fields::write_key(obj, "index");
  // The state goes straight into the string the outer object is writing to, so it must directly
  // follow the key.
  write_index_state(obj.out, state);
}

}  // namespace qm::api::tree

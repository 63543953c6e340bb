#include "api/diff_json.h"

namespace qm::diff_json {

void write_operation_field(json_fields::JsonObject& obj,
                           const std::optional<git::GitOperation>& operation) {
  if (!operation) {
    json_fields::write_null_field(obj, "operation");
    return;
  }
  json_fields::write_object_field(obj, "operation", [&](json_fields::JsonObject& inner) {
    json_fields::write_str_field(inner, "kind", operation->kind);
    json_fields::write_str_field(inner, "label", operation->label);
    if (operation->message) json_fields::write_str_field(inner, "message", *operation->message);
  });
}

}  // namespace qm::diff_json

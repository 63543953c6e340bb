/*
 * Appends key and value pairs to a JSON object whose opening brace is already in the buffer. Each
 * writer reaches write_key, directly or through another writer, and then appends exactly one
 * value. They share the buffer and the first flag held in JsonObject. Keys are not checked for
 * repeats, so a key written twice appears twice.
 */
#include "http/json_fields.h"

namespace qm::json_fields {

// Clearing the flag here puts the comma before each later entry, so keys a and b give "a":1,"b":2
// with no trailing comma. The caller must append one value before the next call.
void write_key(JsonObject& obj, std::string_view key) {
  if (!obj.first) obj.out.push_back(',');
  obj.first = false;
  write_escaped_str(obj.out, key);
  obj.out.push_back(':');
}

void write_str_field(JsonObject& obj, std::string_view key, std::string_view value) {
  write_key(obj, key);
  write_escaped_str(obj.out, value);
}

void write_opt_str_field(JsonObject& obj, std::string_view key,
                         std::optional<std::string_view> value) {
  write_key(obj, key);
  // Tests presence, not length: an empty text is written as "", distinct from null.
  if (value) {
    write_escaped_str(obj.out, *value);
  } else {
    obj.out.append("null");
  }
}

void write_lang_field(JsonObject& obj, std::optional<std::string_view> lang) {
  write_opt_str_field(obj, "lang", lang);
}

void write_bool_field(JsonObject& obj, std::string_view key, bool value) {
  write_key(obj, key);
  obj.out.append(value ? "true" : "false");
}

void write_null_field(JsonObject& obj, std::string_view key) {
  write_key(obj, key);
  obj.out.append("null");
}

void write_i64_field(JsonObject& obj, std::string_view key, std::int64_t value) {
  write_key(obj, key);
  write_i64(obj.out, value);
}

void write_opt_i64_field(JsonObject& obj, std::string_view key, std::optional<std::int64_t> value) {
  write_key(obj, key);
  if (value) {
    write_i64(obj.out, *value);
  } else {
    obj.out.append("null");
  }
}

void write_u64_field(JsonObject& obj, std::string_view key, std::uint64_t value) {
  write_key(obj, key);
  write_u64(obj.out, value);
}

void write_u32_field(JsonObject& obj, std::string_view key, std::uint32_t value) {
  write_u64_field(obj, key, value);
}

void write_usize_field(JsonObject& obj, std::string_view key, std::size_t value) {
  write_u64_field(obj, key, value);
}

void write_anchor_ctx_field(JsonObject& obj, const nlohmann::json& value) {
  write_json_field(obj, "anchor_ctx", value);
}

void write_json_field(JsonObject& obj, std::string_view key, const nlohmann::json& value) {
  write_key(obj, key);
  write_json_value(obj.out, value);
}

void write_view_field(JsonObject& obj, std::string_view kind, std::string_view key,
                      std::optional<std::string_view> branch) {
  // The nested object carries its own first flag, so "kind" gets no comma even when "view" itself
  // needed one.
  write_object_field(obj, "view", [&](JsonObject& view) {
    write_str_field(view, "kind", kind);
    write_str_field(view, "key", key);
    write_opt_str_field(view, "branch", branch);
  });
}

void write_file_status_field(JsonObject& obj, std::string_view status_text) {
  write_str_field(obj, "status", status_text);
}

}  // namespace qm::json_fields

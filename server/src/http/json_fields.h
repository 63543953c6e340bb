#pragma once
// Field writers: each appends one entry (a "," unless it is the object's first,
// the key as a JSON string, ":", the value) to an object being written straight
// into a reply buffer. A record's writer is a sequence of these calls, so entries
// appear in the order of the calls. Optional values are written as null; leaving
// an entry out is the record writer's decision.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http/json_text.h"

namespace qm::json_fields {

// The open-object state: the buffer and whether the next entry is the first.
struct JsonObject {
  std::string& out;
  bool first = true;
};

// Appends "{" and returns the state of the new object; end_object appends "}".
inline JsonObject begin_object(std::string& out) {
  out.push_back('{');
  return JsonObject{out};
}
inline void end_object(JsonObject& obj) { obj.out.push_back('}'); }

// Appends the separator, the key and ":"; the caller appends the value. For
// values the writers below do not cover.
void write_key(JsonObject& obj, std::string_view key);

void write_str_field(JsonObject& obj, std::string_view key, std::string_view value);
void write_opt_str_field(JsonObject& obj, std::string_view key,
                         std::optional<std::string_view> value);
// "lang": the language identifier, or null.
void write_lang_field(JsonObject& obj, std::optional<std::string_view> lang);
void write_bool_field(JsonObject& obj, std::string_view key, bool value);
void write_null_field(JsonObject& obj, std::string_view key);
void write_i64_field(JsonObject& obj, std::string_view key, std::int64_t value);
void write_opt_i64_field(JsonObject& obj, std::string_view key, std::optional<std::int64_t> value);
void write_u64_field(JsonObject& obj, std::string_view key, std::uint64_t value);
void write_u32_field(JsonObject& obj, std::string_view key, std::uint32_t value);
void write_usize_field(JsonObject& obj, std::string_view key, std::size_t value);

// An array of strings, in the range's order.
template <class Range>
void write_str_list_field(JsonObject& obj, std::string_view key, const Range& items) {
  write_key(obj, key);
  obj.out.push_back('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) obj.out.push_back(',');
    first = false;
    write_escaped_str(obj.out, std::string_view(item));
  }
  obj.out.push_back(']');
}

// An array whose elements are written by `write_item(std::string& out, item)`.
template <class Range, class WriteItem>
void write_array_field(JsonObject& obj, std::string_view key, const Range& items,
                       WriteItem&& write_item) {
  write_key(obj, key);
  obj.out.push_back('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) obj.out.push_back(',');
    first = false;
    write_item(obj.out, item);
  }
  obj.out.push_back(']');
}

// "rows": the diff rows in order, each written by the row writer of the diff code.
template <class Rows, class WriteRow>
void write_rows_field(JsonObject& obj, const Rows& rows, WriteRow&& write_row) {
  write_array_field(obj, "rows", rows, std::forward<WriteRow>(write_row));
}

// A nested object whose entries `write_entries(JsonObject&)` writes.
template <class WriteEntries>
void write_object_field(JsonObject& obj, std::string_view key, WriteEntries&& write_entries) {
  write_key(obj, key);
  JsonObject inner = begin_object(obj.out);
  write_entries(inner);
  end_object(inner);
}

// "anchor_ctx": a stored free JSON value, written unchanged (keys in byte order).
void write_anchor_ctx_field(JsonObject& obj, const nlohmann::json& value);
// Any free JSON value under `key`.
void write_json_field(JsonObject& obj, std::string_view key, const nlohmann::json& value);

// "view": {"kind": …, "key": …, "branch": … or null}, exactly these three entries.
// The key is written even when empty.
void write_view_field(JsonObject& obj, std::string_view kind, std::string_view key,
                      std::optional<std::string_view> branch);

// "status": one of "added", "deleted", "renamed", "modified" (the caller's
// status text, as the diff code names it).
void write_file_status_field(JsonObject& obj, std::string_view status_text);

}  // namespace qm::json_fields

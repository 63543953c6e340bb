#pragma once
// Reading a JSON request body into a handler's body record. A record is a
// struct with `static T from_json(JsonObjectReader&)` that asks for each member,
// and a declaration of what happens to members it does not ask for:
//
//   struct UpdateComment {
//     static constexpr UnknownMembers unknown_members = UnknownMembers::Ignore;
//     std::optional<std::string> body;
//     std::optional<bool> resolved;
//     static UpdateComment from_json(JsonObjectReader& r) {
//       return {r.optional_str("body"), r.optional_bool("resolved")};
//     }
//   };
//
// Refusals, each plain text: 415 without a JSON content type; 400 for text that
// is not JSON (or nests deeper than 128 levels); 422 for JSON that does not fit
// the record: not an object, a required member missing, a member of the wrong
// type, an enumeration text outside its variants, a member given twice anywhere
// in the body, or an unknown member where the record refuses them. For optional
// members, null counts as absent; the defaulted reads refuse it.
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http_types.h"
#include "http/request_names.h"

namespace qm::http {

enum class UnknownMembers { Ignore, Refuse };

// The reason a JSON value does not fit its record; read_json_body turns it into
// the 422.
struct JsonDataError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class JsonObjectReader;

template <class T>
concept JsonRecord = requires(JsonObjectReader& reader) {
  { T::from_json(reader) } -> std::same_as<T>;
  { T::unknown_members } -> std::convertible_to<UnknownMembers>;
};

class JsonObjectReader {
 public:
  // `value` must outlive the reader; `path` names it in error texts ("" = the body).
  // Throws JsonDataError when `value` is not an object.
  JsonObjectReader(const nlohmann::json& value, std::string path);

  std::string required_str(std::string_view key);
  std::optional<std::string> optional_str(std::string_view key);
  bool required_bool(std::string_view key);
  std::optional<bool> optional_bool(std::string_view key);
  std::int64_t required_i64(std::string_view key);
  std::optional<std::int64_t> optional_i64(std::string_view key);
  std::uint64_t required_u64(std::string_view key);
  std::optional<std::uint64_t> optional_u64(std::string_view key);
  // Any JSON number, integer or not, as a double.
  std::optional<double> optional_f64(std::string_view key);
  std::vector<std::string> required_str_list(std::string_view key);
  std::optional<std::vector<std::string>> optional_str_list(std::string_view key);
  // For members that may be left out (the record supplies a default) but are not
  // optional: absence gives nothing, null is a wrong type like any other (422).
  std::optional<std::string> defaulted_str(std::string_view key);
  std::optional<std::vector<std::string>> defaulted_str_list(std::string_view key);
  // Names handed on towards git or the file system: read as the text reads
  // above, then refused by check_request_name (an ApiError, not the 422) when
  // one holds a byte its kind refuses.
  std::string required_name(std::string_view key, NameKind kind);
  std::optional<std::string> optional_name(std::string_view key, NameKind kind);
  std::optional<std::string> defaulted_name(std::string_view key, NameKind kind);
  std::vector<std::string> required_name_list(std::string_view key, NameKind kind);
  // An optional array of any values: nothing when absent or null, 422 when not
  // an array. The pointer lives as long as the value given to the reader.
  const nlohmann::json* optional_array(std::string_view key);

  // A text that must be one of `variants`; gives the matching value.
  template <class E>
  E required_enum(std::string_view key,
                  std::initializer_list<std::pair<std::string_view, E>> variants) {
    auto v = optional_enum(key, variants);
    if (!v) missing(key);
    return *v;
  }
  template <class E>
  std::optional<E> optional_enum(std::string_view key,
                                 std::initializer_list<std::pair<std::string_view, E>> variants) {
    auto text = optional_str(key);
    if (!text) return std::nullopt;
    for (const auto& [name, value] : variants) {
      if (name == *text) return value;
    }
    std::vector<std::string_view> names;
    for (const auto& v : variants) names.push_back(v.first);
    unknown_variant(key, *text, names);
  }

  // A nested record.
  template <JsonRecord T>
  T required_record(std::string_view key) {
    auto v = optional_record<T>(key);
    if (!v) missing(key);
    return std::move(*v);
  }
  template <JsonRecord T>
  std::optional<T> optional_record(std::string_view key);
  template <JsonRecord T>
  std::vector<T> required_record_list(std::string_view key) {
    auto v = optional_record_list<T>(key);
    if (!v) missing(key);
    return std::move(*v);
  }
  template <JsonRecord T>
  std::optional<std::vector<T>> optional_record_list(std::string_view key);

  // Any JSON value, null included; nothing when the member is absent.
  const nlohmann::json* value(std::string_view key);
  bool has(std::string_view key) const;

  // Throws JsonDataError naming the first member no read asked for.
  void refuse_unknown_members() const;
  // Where errors of this object point ("view", "rows[2]", "" for the body).
  const std::string& path() const { return path_; }

 private:
  // The member, marked as read; nothing when absent or null.
  const nlohmann::json* present(std::string_view key);
  std::string member_path(std::string_view key) const;
  [[noreturn]] void missing(std::string_view key) const;
  [[noreturn]] void wrong_type(std::string_view key, const nlohmann::json& v,
                               const char* expected) const;
  [[noreturn]] void unknown_variant(std::string_view key, std::string_view text,
                                    const std::vector<std::string_view>& names) const;

  const nlohmann::json& object_;
  std::string path_;
  std::set<std::string, std::less<>> read_;
};

// Reads `value` into T, refusing unknown members when T says so.
template <JsonRecord T>
T read_record(const nlohmann::json& value, std::string path) {
  JsonObjectReader reader(value, std::move(path));
  T record = T::from_json(reader);
  if (T::unknown_members == UnknownMembers::Refuse) reader.refuse_unknown_members();
  return record;
}

template <JsonRecord T>
std::optional<T> JsonObjectReader::optional_record(std::string_view key) {
  const nlohmann::json* v = present(key);
  if (!v) return std::nullopt;
  return read_record<T>(*v, member_path(key));
}

template <JsonRecord T>
std::optional<std::vector<T>> JsonObjectReader::optional_record_list(std::string_view key) {
  const nlohmann::json* v = present(key);
  if (!v) return std::nullopt;
  if (!v->is_array()) wrong_type(key, *v, "an array");
  std::vector<T> out;
  out.reserve(v->size());
  std::size_t i = 0;
  for (const auto& item : *v) {
    out.push_back(read_record<T>(item, member_path(key) + "[" + std::to_string(i++) + "]"));
  }
  return out;
}

// Is this content-type value JSON ("application/json", "application/x+json",
// parameters allowed, letter case ignored)?
bool is_json_content_type(std::string_view content_type);

// Parses the body as JSON: 415, 400 and the 422 of a duplicate member as above.
nlohmann::json parse_json_body(const HttpRequest& request);

// Throws the 422 Rejection for `error`.
[[noreturn]] void reject_json_data(const JsonDataError& error);

// Parses the body and reads it into T; throws the refusal as a Rejection.
template <JsonRecord T>
T read_json_body(const HttpRequest& request) {
  nlohmann::json value = parse_json_body(request);
  try {
    return read_record<T>(value, "");
  } catch (const JsonDataError& e) {
    reject_json_data(e);
  }
}

}  // namespace qm::http

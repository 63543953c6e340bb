/*
 * Turns an HTTP request body into a JSON tree and reads typed members out of its objects, with
 * refusals worded for the client. Parsing checks the content type first, then streams the body
 * through a builder that watches nesting and repeated names; unreadable input ends in a 415 or 400
 * rejection, a repeated member in a 422. A reader then wraps one object: its typed getters funnel
 * through one lookup that records the names asked for, and the final check refuses members nobody
 * asked for. Getter failures are thrown as data errors, which can be turned into the 422
 * rejection.
 */
#include "http/json_body.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "base/ascii.h"
#include "base/trim_spaces_and_tabs.h"
#include "http/rejection.h"

namespace qm::http {

namespace beast_http = boost::beast::http;

namespace {

// Deeper nesting is refused so that no later recursive walk of a stored value
// can exhaust the stack.
constexpr int kMaxDepth = 128;

// Not derived from the JSON library's exception, so the parse function's handler for that type
// leaves it alone and depth gets a message of its own.
struct TooDeep {};

// The parser's own tree builder, watched on the way: nesting deeper than
// kMaxDepth is refused, and a member given twice is noted (the tree keeps the
// last of two equal members silently). Its callback-taking variant would do
// the same, but it scans the enclosing array for discarded values after every
// element, which makes a body of many small objects quadratic.
class CheckedDomBuilder {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  // The `true` makes the tree builder throw on a syntax error. The tree is built in `result`
  // itself, which must outlive this object.
  explicit CheckedDomBuilder(json& result) : dom_(result, true) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& text) { return dom_.number_float(v, text); }
  bool string(string_t& v) { return dom_.string(v); }
  // JSON text has no binary values; the parser's SAX interface still requires the member.
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    enter();
    open_objects_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(string_t& k) {
    // back() exists because a key arrives only inside an open object. Names are compared within
    // that object alone: {"a":{"b":1},"b":2} is fine, while {"a":1,"a":2} notes "a". Only the
    // first repeat is kept.
    if (!open_objects_.back().insert(k).second && !duplicate_) duplicate_ = k;
    return dom_.key(k);
  }
  bool end_object() {
    // The enclosing object's names become the current set again, so its later keys are checked
    // against its earlier ones.
    open_objects_.pop_back();
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    enter();
    return dom_.start_array(n);
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
    return dom_.parse_error(position, token, e);
  }

  const std::optional<std::string>& duplicate() const { return duplicate_; }

 private:
  void enter() {
    // Throwing ends the parse at once. With 128 containers open depth_ is 128, so the 129th is
    // refused before the tree builder sees it.
    if (depth_ >= kMaxDepth) throw TooDeep{};
    ++depth_;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  // Arrays and objects open now, counted together.
  int depth_ = 0;
  // One set of names per open object, innermost last; arrays add none.
  std::vector<std::set<std::string>> open_objects_;
  std::optional<std::string> duplicate_;
};

// Scalars are shown with their value, such as "integer `-5`"; strings, arrays and objects are only
// named, so their content stays out of the message.
std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
      return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::array:
      return "a sequence";
    case nlohmann::json::value_t::object:
      return "a map";
    default:
      return "a value";
  }
}

}  // namespace

// An empty path means the top-level value, and messages then carry no prefix. The body tests path_
// because the parameter has already been moved from.
JsonObjectReader::JsonObjectReader(const nlohmann::json& value, std::string path)
    : object_(value), path_(std::move(path)) {
  if (!value.is_object()) {
    throw JsonDataError((path_.empty() ? std::string() : path_ + ": ") +
                        "invalid type: " + describe(value) + ", expected an object");
  }
}

std::string JsonObjectReader::member_path(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

// Must not return: the required getters dereference their optional right after it. The path names
// the enclosing object, as in "filter: missing field `name`".
void JsonObjectReader::missing(std::string_view key) const {
  throw JsonDataError((path_.empty() ? std::string() : path_ + ": ") + "missing field `" +
                      std::string(key) + "`");
}

// Also must not return, since several getters end with this call and have no value to give back.
void JsonObjectReader::wrong_type(std::string_view key, const nlohmann::json& v,
                                  const char* expected) const {
  throw JsonDataError(member_path(key) + ": invalid type: " + describe(v) + ", expected " +
                      expected);
}

void JsonObjectReader::unknown_variant(std::string_view key, std::string_view text,
                                       const std::vector<std::string_view>& names) const {
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The separator goes before each name but the first: three names give "`a`, `b` or `c`", two
    // give "`a` or `b`".
    if (i) list += i + 1 == names.size() ? " or " : ", ";
    list += "`" + std::string(names[i]) + "`";
  }
  throw JsonDataError(member_path(key) + ": unknown variant `" + std::string(text) +
                      "`, expected " + list);
}

// Does not count as reading: a member only tested here is still refused as unknown.
bool JsonObjectReader::has(std::string_view key) const {
  return object_.find(key) != object_.end();
}

const nlohmann::json* JsonObjectReader::value(std::string_view key) {
  auto it = object_.find(key);
  if (it == object_.end()) return nullptr;
  // Recorded even when the value is null or later proves to be of the wrong type. An absent name
  // needs no record, as the unknown-member check walks only members that exist.
  read_.emplace(key);
  return &*it;
}

// Treats an explicit null like an absent member; the optional getters build on this.
const nlohmann::json* JsonObjectReader::present(std::string_view key) {
  const nlohmann::json* v = value(key);
  return v && !v->is_null() ? v : nullptr;
}

std::string JsonObjectReader::required_str(std::string_view key) {
  auto v = optional_str(key);
  if (!v) {
    // An empty optional means absent or null, and the second lookup tells them apart: a member
    // found here can only be null, reported as a wrong type, while an absent one is reported
    // missing. The other required getters do the same.
    if (const auto* raw = value(key)) wrong_type(key, *raw, "a string");
    missing(key);
  }
  return std::move(*v);
}

std::optional<std::string> JsonObjectReader::optional_str(std::string_view key) {
  const nlohmann::json* v = present(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) wrong_type(key, *v, "a string");
  return v->get<std::string>();
}

bool JsonObjectReader::required_bool(std::string_view key) {
  auto v = optional_bool(key);
  // Tests the optional, not the boolean in it, so a given `false` passes.
  if (!v) {
    if (const auto* raw = value(key)) wrong_type(key, *raw, "a boolean");
    missing(key);
  }
  return *v;
}

std::optional<bool> JsonObjectReader::optional_bool(std::string_view key) {
  const nlohmann::json* v = present(key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) wrong_type(key, *v, "a boolean");
  return v->get<bool>();
}

std::int64_t JsonObjectReader::required_i64(std::string_view key) {
  auto v = optional_i64(key);
  if (!v) {
    if (const auto* raw = value(key)) wrong_type(key, *raw, "i64");
    missing(key);
  }
  return *v;
}

std::optional<std::int64_t> JsonObjectReader::optional_i64(std::string_view key) {
  const nlohmann::json* v = present(key);
  if (!v) return std::nullopt;
  // The library also counts unsigned values as integers, and the parser stores numbers without a
  // minus sign as unsigned. So -5 leaves here and 5 goes on to the range check.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    // 9223372036854775807 is the largest value accepted; one more would not fit the cast and is
    // refused as an invalid value, not a wrong type.
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    throw JsonDataError(member_path(key) + ": invalid value: integer `" + v->dump() +
                        "`, expected i64");
  }
  wrong_type(key, *v, "i64");
}

std::optional<double> JsonObjectReader::optional_f64(std::string_view key) {
  const nlohmann::json* v = present(key);
  if (!v) return std::nullopt;
  // Integers are accepted too; those beyond 2^53 may be rounded.
  if (v->is_number()) return v->get<double>();
  wrong_type(key, *v, "f64");
}

std::uint64_t JsonObjectReader::required_u64(std::string_view key) {
  auto v = optional_u64(key);
  if (!v) {
    if (const auto* raw = value(key)) wrong_type(key, *raw, "u64");
    missing(key);
  }
  return *v;
}

std::optional<std::uint64_t> JsonObjectReader::optional_u64(std::string_view key) {
  const nlohmann::json* v = present(key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // Unsigned values have returned already, so what still counts as an integer is stored signed, as
  // the parser does for -1: right type, value out of range.
  if (v->is_number_integer()) {
    throw JsonDataError(member_path(key) + ": invalid value: integer `" + v->dump() +
                        "`, expected u64");
  }
  wrong_type(key, *v, "u64");
}

std::vector<std::string> JsonObjectReader::required_str_list(std::string_view key) {
  auto v = optional_str_list(key);
  if (!v) {
    if (const auto* raw = value(key)) wrong_type(key, *raw, "a sequence");
    missing(key);
  }
  return std::move(*v);
}

std::optional<std::vector<std::string>> JsonObjectReader::optional_str_list(std::string_view key) {
  const nlohmann::json* v = present(key);
  if (!v) return std::nullopt;
  if (!v->is_array()) wrong_type(key, *v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    const auto& item = (*v)[i];
    // A null element is refused as well; the message gives its index, as in "tags[1]: invalid
    // type: null, expected a string".
    if (!item.is_string()) {
      throw JsonDataError(member_path(key) + "[" + std::to_string(i) +
                          "]: invalid type: " + describe(item) + ", expected a string");
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Looks up with value() instead of present(), so null is an error here and an empty result means
// only that the member is absent.
std::optional<std::string> JsonObjectReader::defaulted_str(std::string_view key) {
  const nlohmann::json* v = value(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) wrong_type(key, *v, "a string");
  return v->get<std::string>();
}

std::optional<std::vector<std::string>> JsonObjectReader::defaulted_str_list(std::string_view key) {
  const nlohmann::json* v = value(key);
  if (!v) return std::nullopt;
  // Must come before the call below, which would turn null into an empty result.
  if (v->is_null()) wrong_type(key, *v, "a sequence");
  return optional_str_list(key);
}

std::string JsonObjectReader::required_name(std::string_view key, NameKind kind) {
  std::string v = required_str(key);
  // No result is used, so a name can be refused only by an exception from this call.
  check_request_name(key, v, kind);
  return v;
}

std::optional<std::string> JsonObjectReader::optional_name(std::string_view key, NameKind kind) {
  std::optional<std::string> v = optional_str(key);
  if (v) check_request_name(key, *v, kind);
  return v;
}

std::optional<std::string> JsonObjectReader::defaulted_name(std::string_view key, NameKind kind) {
  std::optional<std::string> v = defaulted_str(key);
  if (v) check_request_name(key, *v, kind);
  return v;
}

std::vector<std::string> JsonObjectReader::required_name_list(std::string_view key,
                                                              NameKind kind) {
  std::vector<std::string> names = required_str_list(key);
  // An empty list passes without a check.
  for (const std::string& name : names) check_request_name(key, name, kind);
  return names;
}

// Gives null for an absent or null member. The elements are not checked; that is left to the
// caller.
const nlohmann::json* JsonObjectReader::optional_array(std::string_view key) {
  const nlohmann::json* v = present(key);
  if (v && !v->is_array()) wrong_type(key, *v, "a sequence");
  return v;
}

// Call after the last getter, since a member not read yet counts as unknown. It covers this
// object's own members only; a nested object needs a reader of its own.
void JsonObjectReader::refuse_unknown_members() const {
  for (auto it = object_.begin(); it != object_.end(); ++it) {
    if (!read_.contains(it.key())) {
      throw JsonDataError((path_.empty() ? std::string() : path_ + ": ") + "unknown field `" +
                          it.key() + "`");
    }
  }
}

bool is_json_content_type(std::string_view content_type) {
  // Parameters are cut off first; without a ';' the whole text is kept. "Application/JSON;
  // charset=utf-8" is thus accepted.
  std::string_view essence =
      base::trim_spaces_and_tabs(content_type.substr(0, content_type.find(';')));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string type = base::ascii_lowercase(base::trim_spaces_and_tabs(essence.substr(0, slash)));
  std::string subtype =
      base::ascii_lowercase(base::trim_spaces_and_tabs(essence.substr(slash + 1)));
  if (type != "application") return false;
  // The size test demands something before the suffix: "problem+json" passes, a bare "+json" of
  // five characters does not.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

nlohmann::json parse_json_body(const HttpRequest& request) {
  auto ct = request.find(beast_http::field::content_type);
  // A missing header is refused like a wrong one, before the body is parsed.
  if (ct == request.end() || !is_json_content_type(ct->value())) {
    throw Rejection(beast_http::status::unsupported_media_type,
                    "Expected request with `Content-Type: application/json`");
  }
  nlohmann::json value;
  CheckedDomBuilder builder(value);
  try {
    // The returned flag can be ignored because the builder reports failures by throwing. An empty
    // body is a syntax error too.
    nlohmann::json::sax_parse(request.body(), &builder);
  } catch (const TooDeep&) {
    throw Rejection(beast_http::status::bad_request,
                    "Failed to parse the request body as JSON: recursion limit exceeded");
  } catch (const nlohmann::json::exception& e) {
    // A syntax error, and also a number too large for a double ("1e999"),
    // which the parser reports as out of range: both are unreadable bodies.
    throw Rejection(beast_http::status::bad_request,
                    std::string("Failed to parse the request body as JSON: ") + e.what());
  }
  // Looked at only after a complete parse, so a body with both a repeated member and a syntax
  // error gets the 400. The value returned below may be of any JSON type; JsonObjectReader's
  // constructor is what insists on an object.
  if (builder.duplicate()) {
    reject_json_data(JsonDataError("duplicate field `" + *builder.duplicate() + "`"));
  }
  return value;
}

// Always throws, which is why the caller above needs no return after it.
void reject_json_data(const JsonDataError& error) {
  throw Rejection(
      beast_http::status::unprocessable_entity,
      std::string("Failed to deserialize the JSON body into the target type: ") + error.what());
}

}  // namespace qm::http

#pragma once
// The JSON body reader's fuzz target, shared by the libFuzzer harness
// (json_body_fuzzer.cpp, clang builds with QM_FUZZ) and the seed-corpus test
// of the normal build. The input is a request body sent as JSON: parsed as the
// server parses bodies, then read into a record that asks for every kind of
// member. A refusal (400, 422, a refused name) is an answer; any other
// exception, or a parsed value that does not survive writing and reading
// again, is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/http/field.hpp>

#include "base/api_error.h"
#include "http/http_types.h"
#include "http/json_body.h"
#include "http/rejection.h"

namespace qm::http::fuzz {

inline void require_json(bool ok) {
  if (!ok) std::abort();
}

struct FuzzedItem {
  static constexpr http::UnknownMembers unknown_members = http::UnknownMembers::Refuse;
  std::string id;
  std::optional<std::int64_t> line;
  static FuzzedItem from_json(http::JsonObjectReader& r) {
    return {r.required_str("id"), r.optional_i64("line")};
  }
};

struct FuzzedBody {
  static constexpr http::UnknownMembers unknown_members = http::UnknownMembers::Ignore;
  std::optional<std::string> body;
  std::optional<bool> resolved;
  std::optional<std::uint64_t> count;
  std::optional<double> ratio;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> file;
  std::optional<std::string> branch;
  std::optional<std::vector<FuzzedItem>> items;
  static FuzzedBody from_json(http::JsonObjectReader& r) {
    FuzzedBody b;
    b.body = r.optional_str("body");
    b.resolved = r.optional_bool("resolved");
    b.count = r.optional_u64("count");
    b.ratio = r.optional_f64("ratio");
    b.tags = r.defaulted_str_list("tags");
    b.file = r.optional_name("file", http::NameKind::FilePath);
    b.branch = r.optional_name("branch", http::NameKind::Branch);
    b.items = r.optional_record_list<FuzzedItem>("items");
    return b;
  }
};

inline int run_json_body_target(const std::uint8_t* data, std::size_t size) {
  http::HttpRequest request;
  request.set(boost::beast::http::field::content_type, "application/json");
  request.body().assign(reinterpret_cast<const char*>(data), size);

  nlohmann::json value;
  try {
    value = http::parse_json_body(request);
  } catch (const http::Rejection& r) {
    require_json(r.status() == boost::beast::http::status::bad_request ||
                 r.status() == boost::beast::http::status::unprocessable_entity);
    return 0;
  }
  // What was accepted is JSON that writes and reads back as itself.
  const std::string written = value.dump();
  require_json(nlohmann::json::parse(written) == value);

  try {
    const FuzzedBody body = http::read_record<FuzzedBody>(value, "");
    if (body.file) require_json(body.file->find('\0') == std::string::npos);
    if (body.branch) {
      require_json(body.branch->find_first_of(std::string_view("\0\n\r", 3)) == std::string::npos);
    }
    if (body.count) require_json(value.at("count").is_number_unsigned() ||
                                 value.at("count").is_number_integer());
  } catch (const http::JsonDataError&) {
  } catch (const ApiError&) {
  }
  return 0;
}

}  // namespace qm::http::fuzz

#pragma once
// Reading a query string into a handler's query record. A record is a struct
// with `static T from_query(QueryReader&)` that asks for each of its keys; keys
// it does not ask for are ignored. A key it asks for that is missing (when
// required), given twice, not valid UTF-8, or not of the asked form refuses the
// request: 400 with "Failed to deserialize query string: " and the reason.
//
//   struct RowsQuery {
//     std::string path;
//     std::optional<std::uint32_t> from;
//     static RowsQuery from_query(QueryReader& q) {
//       return {q.required_str("path"), q.optional_u32("from")};
//     }
//   };
#include <concepts>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request_names.h"
#include "http/url.h"

namespace qm::http {

// The reason a query does not fit its record; read_query turns it into the 400.
struct QueryError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class QueryReader {
 public:
  explicit QueryReader(std::string_view raw_query);

  std::string required_str(std::string_view key);
  std::optional<std::string> optional_str(std::string_view key);
  // A name handed on towards git or the file system: read as a text, then
  // refused by check_request_name (an ApiError, not the 400 above) when it holds
  // a byte its kind refuses.
  std::string required_name(std::string_view key, NameKind kind);
  std::optional<std::string> optional_name(std::string_view key, NameKind kind);
  // Only "true" and "false".
  bool required_bool(std::string_view key);
  std::optional<bool> optional_bool(std::string_view key);
  // Unsigned decimal numbers (an optional "+", then digits) within the type's range.
  std::uint64_t required_u64(std::string_view key);
  std::optional<std::uint64_t> optional_u64(std::string_view key);
  std::uint32_t required_u32(std::string_view key);
  std::optional<std::uint32_t> optional_u32(std::string_view key);

 private:
  // The key's value, nothing when absent; throws QueryError when given twice
  // or when the value is not valid UTF-8.
  const std::string* find(std::string_view key) const;
  std::optional<std::uint64_t> number(std::string_view key, std::uint64_t max) const;

  std::vector<QueryField> fields_;
};

template <class T>
concept QueryRecord = requires(QueryReader& reader) {
  { T::from_query(reader) } -> std::same_as<T>;
};

// Throws the 400 Rejection when the query does not fit. No query reads as empty.
template <QueryRecord T>
T read_query(std::optional<std::string_view> raw_query);

[[noreturn]] void reject_query(const QueryError& error);

template <QueryRecord T>
T read_query(std::optional<std::string_view> raw_query) {
  QueryReader reader(raw_query.value_or(std::string_view()));
  try {
    return T::from_query(reader);
  } catch (const QueryError& e) {
    reject_query(e);
  }
}

}  // namespace qm::http

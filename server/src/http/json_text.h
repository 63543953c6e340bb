#pragma once
// The JSON text every reply is made of: compact, UTF-8, strings escaped exactly
// as RFC 8259 requires and no further. Records append their entries straight
// into a reply buffer (json_fields.h); values built at run time as trees go
// through write_json_value, which writes object keys in ascending byte order.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qm::json_fields {

// A value that has no JSON form (a NaN or infinite number). The reply that was
// being written is dropped and answered 500.
struct JsonWriteError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Appends `text` as a JSON string. Only the quotation mark, the backslash and the
// control characters 0x00-0x1F are escaped (\b \t \n \f \r, else \u00xx with
// lower-case digits). A byte sequence that is not UTF-8 is written as U+FFFD, one
// per maximal invalid subpart, so the reply is always valid UTF-8.
void write_escaped_str(std::string& out, std::string_view text);

void write_i64(std::string& out, std::int64_t value);
void write_u64(std::string& out, std::uint64_t value);
// The shortest decimal form that reads back to the same double; throws
// JsonWriteError for NaN and infinities.
void write_f64(std::string& out, double value);

// Appends a free JSON value: objects with their keys in ascending byte order
// whatever order they were built in, arrays in order, strings escaped as above.
void write_json_value(std::string& out, const nlohmann::json& value);

}  // namespace qm::json_fields

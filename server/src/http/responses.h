#pragma once
// Reply builders shared by every handler: JSON replies written by a record's
// writer, free JSON values, the {"detail","kind"} error reply of an ApiError, the
// guard's 403 and the plain-text refusals of unreadable requests.
#include <boost/beast/http/status.hpp>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "base/api_error.h"
#include "http/http_types.h"
#include "http/json_fields.h"

namespace qm::http {

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kPlainTextContentType = "text/plain; charset=utf-8";
// Initial room of a reply buffer: enough for the small replies without growing.
inline constexpr std::size_t kReplyBufferRoom = 128;

// 200 with "application/json" and `body` as it is.
HttpResponse json_body_response(std::string body);

// A reply with `status`, "text/plain; charset=utf-8" and `text`, each byte of
// it that is not UTF-8 written as "\xHH" (base::escaped_utf8).
HttpResponse text_response(boost::beast::http::status status, std::string_view text);

// Writes a whole JSON value with `write(std::string& out)` into a fresh reply
// buffer and answers it 200. When writing throws (a value without a JSON form),
// the partial text is dropped and the reply is 500 in plain text with the
// writer's message; nothing is logged.
template <class Write>
HttpResponse json_record_response(Write&& write) {
  std::string out;
  out.reserve(kReplyBufferRoom);
  try {
    write(out);
  } catch (const std::exception& e) {
    return text_response(boost::beast::http::status::internal_server_error, e.what());
  }
  return json_body_response(std::move(out));
}

// The same for a JSON object whose entries `write_entries(JsonObject&)` writes.
template <class WriteEntries>
HttpResponse json_object_response(WriteEntries&& write_entries) {
  return json_record_response([&](std::string& out) {
    json_fields::JsonObject obj = json_fields::begin_object(out);
    write_entries(obj);
    json_fields::end_object(obj);
  });
}

// 200 with a free JSON value, object keys in ascending byte order.
HttpResponse json_value_response(const nlohmann::json& value);

// The error reply: the kind's status, {"detail": …, "kind": …} and, for Busy,
// "retry-after: 5". An Internal error is logged once at error level (target
// "veld_mark::error") as "internal error: " and its cause chain; its detail is
// "internal server error".
HttpResponse error_response(const ApiError& error);

// 403 {"detail": detail, "kind": "forbidden"}; built directly, nothing logged.
HttpResponse forbidden_response(std::string_view detail);

}  // namespace qm::http

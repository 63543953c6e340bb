/*
 * Puts replies together in layers: two basic builders set status, content type and body, and the
 * JSON value, error and 403 replies end in them through the header's templates. Error replies and
 * the 403 share one body shape, written by a common helper. Nothing is kept between calls, and no
 * content-length is set here.
 */
#include "http/responses.h"

#include <boost/beast/http/field.hpp>

#include "base/utf8.h"
#include "runtime/log.h"

namespace qm::http {

namespace beast_http = boost::beast::http;

HttpResponse json_body_response(std::string body) {
  HttpResponse res{beast_http::status::ok, 11};
  res.set(beast_http::field::content_type, kJsonContentType);
  res.body() = std::move(body);
  return res;
}

HttpResponse text_response(beast_http::status status, std::string_view text) {
  HttpResponse res{status, 11};
  res.set(beast_http::field::content_type, kPlainTextContentType);
  // The reply says it is UTF-8: bytes a client sent that are not are escaped.
  if (base::is_valid_utf8(text)) {
    res.body().assign(text.data(), text.size());
  } else {
    res.body() = base::escaped_utf8(text);
  }
  return res;
}

HttpResponse json_value_response(const nlohmann::json& value) {
  return json_record_response([&](std::string& out) { json_fields::write_json_value(out, value); });
}

namespace {

HttpResponse detail_kind_response(beast_http::status status, std::string_view detail,
                                  std::string_view kind) {
  HttpResponse res = json_object_response([&](json_fields::JsonObject& obj) {
    json_fields::write_str_field(obj, "detail", detail);
    json_fields::write_str_field(obj, "kind", kind);
  });
  // The JSON builder answers 200, so the error's status is put over it once the body is written.
  res.result(status);
  return res;
}

}  // namespace

HttpResponse error_response(const ApiError& error) {
  // Asking for the level first spares building the log text when the line would be dropped.
  if (error.kind() == ApiError::Kind::Internal &&
      logging::enabled(logging::Level::Error, "veld_mark::error")) {
    logging::error("veld_mark::error", error.internal_log_text());
  }
  HttpResponse res = detail_kind_response(static_cast<beast_http::status>(error.status()), error.detail(),
                                          error.kind_text());
  // Retry-After counts in seconds, so a busy reply asks the client to wait five.
  if (error.kind() == ApiError::Kind::Busy) res.set(beast_http::field::retry_after, "5");
  return res;
}

HttpResponse forbidden_response(std::string_view detail) {
  return detail_kind_response(beast_http::status::forbidden, detail, "forbidden");
}

}  // namespace qm::http

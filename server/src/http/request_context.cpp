/*
 * Splits the request target once, at construction, and serves path parameters and the body from
 * state the context holds. Unreadable input becomes a 400 Rejection, while a parameter name absent
 * from the route throws std::out_of_range.
 */
#include "http/request_context.h"

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <stdexcept>

#include "http/multipart_headers.h"
#include "http/rejection.h"

namespace qm::http {

RequestContext::RequestContext(HttpRequest request, CancelFlag cancel)
    : request_(std::move(request)), cancel_(std::move(cancel)) {
  // The target's storage lives in request_, which does not move again.
  auto target = request_.target();
  target_ = split_target(std::string_view(target.data(), target.size()));
}

const std::string& RequestContext::param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  // Reached also when the parameters were never set, since the list is then empty.
  throw std::out_of_range("the route has no path parameter " + std::string(name));
}

std::int64_t RequestContext::param_i64(std::string_view name) const {
  const std::string& text = param(name);
  std::int64_t value = 0;
  std::string_view digits = text;
  // from_chars takes a minus but no plus, so one leading plus is dropped here: "+5" reads as 5.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Refuses empty text, overflow and trailing characters ("12x"). The last test catches "+-5",
  // which would otherwise read as -5 once its plus is gone.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      (digits.front() == '-' && text.front() == '+')) {
    throw Rejection(boost::beast::http::status::bad_request,
                    "Invalid URL: Cannot parse `" + text + "` to a `i64`");
  }
  return value;
}

RequestBody& RequestContext::body() {
  if (streamed_body_) return *streamed_body_;
  // Built once, so a second call continues the same reader instead of giving the text again.
  if (!whole_body_) whole_body_.emplace(request_.body());
  return *whole_body_;
}

MultipartReader RequestContext::multipart() {
  auto boundary = multipart_boundary(request_[boost::beast::http::field::content_type]);
  if (!boundary) {
    throw Rejection(boost::beast::http::status::bad_request,
                    "the body must be multipart/form-data with a boundary");
  }
  return MultipartReader(body(), *boundary);
}

}  // namespace qm::http

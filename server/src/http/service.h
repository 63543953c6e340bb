#pragma once
// Service: the whole HTTP surface as the server runs it, layers included, in
// this order from the outside in:
//   1. the localhost guard (localhost_guard.h), on the request header, before
//      the body is read;
//   2. the reply transforms, in the order added: the slot of response
//      compression, which sees every reply that passed the guard (large
//      replies are transformed on the blocking pool);
//   3. the router (router.h): for API routes the no-store layer and the route's
//      body limit, then the handler; static prefixes and the fallback otherwise.
// Built once at start-up, then shared read-only by every connection.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_types.h"
#include "http/request_context.h"
#include "http/router.h"

namespace qm::http {

// Changes a finished reply (headers and body) with the request at hand. One
// that throws must leave the reply unchanged; the reply then goes out as it is.
using ReplyTransform = std::function<void(const HttpRequest&, HttpResponse&)>;

class Service {
 public:
  // `allowed_hosts`: the host names besides the local ones that the guard accepts.
  Service(Router router, const std::vector<std::string>& allowed_hosts);

  void add_reply_transform(ReplyTransform transform);

  // The guard's refusal of a request (its header is enough), or nothing.
  std::optional<HttpResponse> admit(const HttpRequest& request) const;
  // The largest body the route of this request accepts.
  std::uint64_t body_limit(const HttpRequest& request) const;
  // Whether the route of this request reads its body itself (RouteOptions).
  bool streams_body(const HttpRequest& request) const;
  // A plain-text refusal made before the route runs (413 for a body over its
  // limit), passed through the same inner layers as the route's own replies.
  HttpResponse refuse(const HttpRequest& request, boost::beast::http::status status,
                      std::string_view text) const;
  // Runs the route and the transforms. Never throws.
  boost::asio::awaitable<HttpResponse> handle(RequestContext& ctx) const;

 private:
  void transform(const HttpRequest& request, HttpResponse& response) const;

  Router router_;
  std::vector<std::string> allowed_hosts_;
  std::vector<ReplyTransform> transforms_;
};

}  // namespace qm::http

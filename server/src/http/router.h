#pragma once
// Router: the route table. Paths are matched segment by segment on the path as
// sent; a literal segment wins over a parameter ("{name}") at the same place,
// whatever the method, with backtracking when the literal leads nowhere. Then:
// - a matched path without a handler for the method answers 405 with "allow";
// - a GET handler also answers HEAD (the frame drops the body);
// - a trailing slash makes another path; no redirects;
// - prefix mounts ("/assets") take the prefix and everything below it;
// - anything else goes to the fallback (404 with no body until one is set).
// Routes registered with `api` live under "/api" and pass the no-store layer:
// their replies, 405s and refusals get "cache-control: no-store" unless the
// handler set a cache-control itself.
//
// Route families register themselves with a function of their own:
//
//   void health_routes(Router& router, std::shared_ptr<AppState> state) {
//     router.api(http::verb::get, "/health",
//                [state](RequestContext& ctx) { return health(state, ctx); });
//   }
//
// (Forward to a coroutine function taking its arguments by value; a lambda that
// is itself a coroutine must not capture.) The router is built once and then
// only read, from any thread.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_types.h"
#include "http/request_context.h"

namespace qm::http {

// Request bodies read whole are limited to 2 MiB unless a route sets its own.
inline constexpr std::uint64_t kDefaultBodyLimit = 2097152;

struct RouteOptions {
  std::uint64_t body_limit = kDefaultBodyLimit;
  bool no_store = false;
  // The frame leaves the body on the connection and the handler reads it as it
  // goes (RequestContext::body()), within `body_limit`: an upload never sits in
  // memory whole. A body over the limit is then the handler's read error, not
  // the frame's 413.
  bool streamed_body = false;
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Registers `handler` for `method` on `pattern` ("/ws", "/api/r/{slug}/rows").
  // Registering one method twice on one pattern is a programming error
  // (std::logic_error).
  void route(boost::beast::http::verb method, std::string_view pattern, Handler handler,
             RouteOptions options = {});
  // An API endpoint: "/api" + `path`, with the no-store layer.
  void api(boost::beast::http::verb method, std::string_view path, Handler handler,
           std::uint64_t body_limit = kDefaultBodyLimit);
  // An API endpoint whose handler reads its body as it arrives (streamed_body).
  void api_streamed(boost::beast::http::verb method, std::string_view path, Handler handler,
                    std::uint64_t body_limit);
  // Every method on `prefix` itself and every path below it ("/assets/x.js");
  // the handler answers methods it does not serve itself. Routes win over prefixes,
  // and a longer prefix over a shorter one.
  void prefix(std::string_view prefix, Handler handler, RouteOptions options = {});
  // The handler of every request that nothing above claims; `options` apply as
  // for a route (its refusals pass the no-store layer when it says so).
  void fallback(Handler handler, RouteOptions options = {});

  // One registered route as given: "/api/r/{slug}/rows" for GET.
  struct RegisteredRoute {
    boost::beast::http::verb method;
    std::string pattern;
  };
  // Every route in registration order (prefixes and the fallback are not
  // routes), so that checks can walk the whole table.
  const std::vector<RegisteredRoute>& routes() const { return registered_; }

  // The body limit of the route that will answer this request.
  std::uint64_t body_limit(const HttpRequest& request) const;
  // Whether the route of this request reads its body itself.
  bool streams_body(const HttpRequest& request) const;
  // Whether the reply to this request passes the no-store layer.
  bool no_store(const HttpRequest& request) const;

  // The segments of a path, held in place for the depths routes have, so a
  // lookup allocates nothing.
  using Segments = boost::container::small_vector<std::string_view, 12>;

  // Finds the handler and runs it; handler errors become their replies here:
  // Rejection -> plain text, ApiError -> {"detail","kind"}, anything else ->
  // internal error. Then the no-store layer. Never throws.
  boost::asio::awaitable<HttpResponse> dispatch(RequestContext& ctx) const;

 private:
  struct Node;
  struct Endpoint;
  struct Prefix;
  struct Lookup;
  Lookup lookup(boost::beast::http::verb method, std::string_view path) const;

  std::unique_ptr<Node> root_;
  std::vector<RegisteredRoute> registered_;
  std::vector<Prefix> prefixes_;
  Handler fallback_;
  RouteOptions fallback_options_;
};

// Adds "cache-control: no-store" unless the reply has a cache-control.
void no_store_layer(HttpResponse& response);

// Turns a handler exception into its reply (see Router::dispatch). A request
// whose client has gone is not logged: nobody reads the reply.
HttpResponse reply_for_exception(std::exception_ptr error, const CancelFlag& cancel);

}  // namespace qm::http

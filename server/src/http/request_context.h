#pragma once
// RequestContext: what a handler receives for one request: the request itself,
// the path parameters of its route, readers for its query and body, the
// request's CancelFlag and the hook that takes the connection over (WebSocket).
//
// A handler is a coroutine returning the reply:
//
//   boost::asio::awaitable<HttpResponse> get_rows(std::shared_ptr<AppState> state,
//                                                 RequestContext& ctx) {
//     auto slug = ctx.param("slug");
//     auto query = ctx.query<RowsQuery>();   // 400 before any work when unreadable
//     ...run blocking work with ctx.cancel_flag()...
//     co_return json_object_response(...);
//   }
//
// It answers an error by throwing ApiError; read failures throw Rejection. Any
// other exception becomes an internal error (500, logged). When the client goes
// away while the handler waits (the frame notices within about half a second),
// the handler's pending operation is cancelled (asio cancellation) and its
// CancelFlag is set; whatever it answers then is still written, for a client
// that only shut its sending side, and the connection closes.
//
// With GCC 12, never put a lambda or a braced aggregate temporary inside a
// co_await expression: the compiler destroys it twice (captured shared_ptrs
// then free what others still use). Name it first:
//   auto job = [state, slug] { ... };
//   auto rows = co_await run_blocking(std::move(job));
// Likewise keep co_await out of if/while conditions (resume corruption).
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel_flag.h"
#include "http/http_types.h"
#include "http/json_body.h"
#include "http/multipart_reader.h"
#include "http/query_reader.h"
#include "http/request_body.h"
#include "http/url.h"

namespace qm::http {

// A connection handed over by the frame after an upgrade request: the socket,
// the request that asked for the upgrade and any bytes already read past it.
// The frame has written nothing; the new owner answers the handshake itself.
// Upgraded connections are not waited for when the server stops.
struct UpgradedConnection {
  boost::beast::tcp_stream stream;
  HttpRequest request;
  boost::beast::flat_buffer buffer;
};
using UpgradeHandler = std::function<boost::asio::awaitable<void>(UpgradedConnection)>;

class RequestContext {
 public:
  RequestContext(HttpRequest request, CancelFlag cancel);
  // Fixed in place: the parsed path and query point into the request.
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  const HttpRequest& http() const { return request_; }
  // The path as sent, still percent-encoded, and the raw query (if any).
  std::string_view path() const { return target_.path; }
  std::optional<std::string_view> raw_query() const { return target_.query; }

  // A path parameter of the matched route ("slug" for "/r/{slug}"), percent-
  // decoded. Asking for a name the route does not have is a programming error
  // (std::out_of_range).
  const std::string& param(std::string_view name) const;
  // The same read as a signed 64-bit integer; 400 otherwise.
  std::int64_t param_i64(std::string_view name) const;

  // The query read into T (400 when it does not fit).
  template <QueryRecord T>
  T query() const {
    return read_query<T>(target_.query);
  }
  // The JSON body read into T (415, 400, 422).
  template <JsonRecord T>
  T json() const {
    return read_json_body<T>(request_);
  }

  // The body as it is read: on a route that streams its body (RouteOptions),
  // taken off the connection as it is asked for; elsewhere the text read
  // before the handler ran, in one piece.
  RequestBody& body();
  // The body as multipart/form-data parts; 400 (plain text) at once when the
  // request's Content-Type is not multipart/form-data with a boundary.
  MultipartReader multipart();

  // Set when the client goes away while the handler runs; blocking work started
  // for this request carries it so that child processes are stopped.
  const CancelFlag& cancel_flag() const { return cancel_; }

  // Takes the connection over once this handler returns: the reply the handler
  // returns is dropped and `handler` runs with the connection instead.
  void upgrade(UpgradeHandler handler) { upgrade_ = std::move(handler); }
  UpgradeHandler take_upgrade() { return std::exchange(upgrade_, nullptr); }

  // Set by the frame for a route that streams its body; `body` outlives the
  // handler.
  void set_body(RequestBody* body) { streamed_body_ = body; }

  // Set by the router when the route matches.
  void set_params(std::vector<std::pair<std::string, std::string>> params) {
    params_ = std::move(params);
  }

 private:
  HttpRequest request_;
  TargetParts target_;  // views into request_'s target
  CancelFlag cancel_;
  std::vector<std::pair<std::string, std::string>> params_;
  UpgradeHandler upgrade_;
  RequestBody* streamed_body_ = nullptr;
  std::optional<WholeRequestBody> whole_body_;
};

using Handler = std::function<boost::asio::awaitable<HttpResponse>(RequestContext&)>;

}  // namespace qm::http

#pragma once
// HttpServer: HTTP/1.1 on an accepted TCP listener. One coroutine per
// connection, on its own strand, reads a request (header first: framing, the
// guard and the route's body limit are decided before the body is read), runs
// the service, writes the reply, and keeps the connection for the next request
// unless the client or the stop says otherwise.
//
// Framing refused with 400 and a close: HTTP/1.1 without exactly one Host, a
// Transfer-Encoding other than a lone "chunked" (or beside a Content-Length),
// a request-target that is not origin-form ("/..."), absolute-form
// ("http://host/...") or "*" (OPTIONS only). Trailer fields of a chunked body
// are dropped: the guard has already judged the header.
//
// Limits, each phase on its own clock (ServerLimits): waiting for a request's
// first byte (a new connection or a kept-alive one) 60 s; a header, once its
// first byte came, 30 s and 64 KiB (431); a body, 30 s without a byte, the
// route's limit (413, decided from "content-length" before reading when it is
// given), a chunk-size line up to 4 KiB with its extensions (400) and trailers
// up to 64 KiB (431); a reply, 30 s without a write taking bytes. A phase that
// runs out closes the connection without a reply. A running handler has no
// time limit, and an upgraded connection none at all.
//
// Descriptors: ordinary connections and upgraded ones (WebSockets) each count
// against a cap of their own, both within what the descriptor limit leaves
// beside databases, files and children. At `max_connections`, a connection
// waiting to be accepted takes the place of one that is closed for it: the
// longest-idle one (a kept-alive or new connection waiting for its first
// request byte), else one whose request has been arriving for longer than
// `request_grace` without being complete (a header or body sent a byte at a
// time), the one with the fewest bytes per second first; a connection idle for
// less than that grace (just accepted, its request on the way) comes after
// such requests. So a health check is
// answered at once however many quiet or dripping sockets are open; only when
// none can be closed does the listener stop accepting (logged) until one
// closes, goes idle or passes its grace. An upgrade beyond `max_upgraded` is
// refused with 503 and a close; an upgraded connection counts until its new
// owner's handler returns, so a handler runs for the connection's whole life.
// "Expect: 100-continue" is answered before the body is read. HTTP/1.0 and
// "Connection: close" requests get their reply, then the connection closes.
//
// Streamed bodies (RouteOptions::streamed_body): the frame reads only the
// header and the handler takes the body off the connection as it goes
// (RequestContext::body()), chunks decoded and bytes counted against the
// route's limit; "Expect: 100-continue" is answered at the handler's first
// read; a declared length over the limit, an overrun, malformed chunks, a cut
// or a stall is the handler's read error (not 413), and one that loses the
// client (cut, reset, stall, stop) also sets the request's CancelFlag. The
// departed-client watch waits until the body has been read. A reply given
// before the body ended goes out as a refusal does: written, then the rest is
// drained for a while, then the connection closes.
//
// Departed clients: a handler that is still running at a sweep (every
// `sweep_interval`) gets a read kept pending on its socket. Bytes a client
// pipelines are kept for the next request; an end of stream or a reset means
// the client went away: the request's CancelFlag is set (so its blocking work
// stops its child processes) and the handler's pending operation is cancelled.
// Whatever reply the handler then gives is still written, since a client that
// only shut its sending side still reads; then the connection closes. Replies
// made at once never pay for the watch.
//
// Graceful stop: when the shutdown trigger completes, no more connections are
// accepted; connections that are idle or still sending a request close at once;
// one whose handler runs or whose reply is being written closes after the
// reply; upgraded connections are left alone; serve() returns when no ordinary
// connection is left.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "http/server_limits.h"
#include "http/service.h"

namespace qm::http {

namespace detail {
class ServerCore;
}

class HttpServer {
 public:
  explicit HttpServer(std::shared_ptr<const Service> service, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves `acceptor` (bound and listening) until `shutdown` completes and the
  // open connections have ended as described above. Call once. The acceptor is
  // closed when serving ends.
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor& acceptor,
                                     boost::asio::awaitable<void> shutdown);

  // Starts the stop from outside, as the shutdown trigger does. Thread-safe.
  void stop();

  // Checks every connection against its deadline now, by the limits' clock,
  // and arms the watch of running handlers, as the periodic sweep does.
  // Thread-safe; what it decides happens on each connection's strand.
  void sweep();

  // Open ordinary connections (accepted, not yet closed or upgraded).
  std::size_t open_connections() const;
  // Of those, the ones waiting for a request's first byte.
  std::size_t idle_connections() const;
  // Upgraded connections whose owner has not let them go yet.
  std::size_t open_upgraded() const;
  // The earliest deadline of the open connections, by the limits' clock;
  // nothing when none has one (all handlers running, or none open).
  std::optional<ServerLimits::Clock::time_point> earliest_deadline() const;

 private:
  std::shared_ptr<detail::ServerCore> core_;
};

}  // namespace qm::http

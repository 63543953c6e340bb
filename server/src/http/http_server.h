#pragma once
// HttpServer: HTTP/1.1 on an accepted TCP listener. One coroutine per
// connection, on its own strand, reads a request (header first: the guard and
// the route's body limit are decided before the body is read), runs the
// service, writes the reply, and keeps the connection for the next request
// unless the client or the stop says otherwise.
//
// While a handler runs, a read stays pending on the socket: bytes a client
// pipelines are kept for the next request, and an end of stream or a reset
// means the client went away, so the request's CancelFlag is set (and its
// blocking work stops its child processes) and nothing is written.
//
// Limits: request headers up to 64 KiB (431 otherwise), 30 s to finish a header
// once its first byte arrived, bodies up to the route's limit (413, decided from
// "content-length" before reading when it is given). "Expect: 100-continue" is
// answered before the body is read. HTTP/1.0 and "Connection: close" requests
// get their reply, then the server closes the connection.
//
// Graceful stop: when the shutdown trigger completes, no more connections are
// accepted, idle connections close at once, a busy one closes after its reply,
// upgraded connections are left alone, and serve() returns when no ordinary
// connection is left.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "http/service.h"

namespace qm::api {

namespace detail {
class ServerCore;
}

class HttpServer {
 public:
  explicit HttpServer(std::shared_ptr<const Service> service);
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

 private:
  std::shared_ptr<detail::ServerCore> core_;
};

}  // namespace qm::api

#pragma once
// The writing side of the HTTP server's codec: replies framed for the request
// they answer (HTTP version, HEAD, statuses without a body, bodies pulled from
// a source as they are written), the interim "100 Continue", and the refusal
// that closes a connection. Every write is given the connection's
// write-progress time, so a client that stops reading is let go. Runs on the
// connection's strand, inside its coroutine.
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "http/http_types.h"

namespace qm::http::detail {

class Connection;

// Writes `res` as the answer to `req`. False when the reply did not go out
// whole, or when its body is ended by the close (HTTP/1.0 without a length):
// the connection then serves nothing more.
boost::asio::awaitable<bool> write_reply(Connection& conn, HttpResponse& res,
                                         const HttpRequest& req, bool keep_alive);

// "HTTP/1.1 100 Continue", in the connection's current phase.
boost::asio::awaitable<boost::system::error_code> write_continue(Connection& conn);

// Writes `res` with "Connection: close" and ends the sending side; with
// `body_unread`, the rest of the request is then read and dropped for a while,
// so that the close does not reset the connection before the client has read
// the refusal.
boost::asio::awaitable<void> refuse_and_close(Connection& conn, HttpResponse res,
                                              const HttpRequest& req, bool body_unread);

}  // namespace qm::http::detail

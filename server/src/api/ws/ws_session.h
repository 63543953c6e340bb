#pragma once
// GET /ws: the live-update socket. Every change event sent on AppState's
// `events` channel after the connection was subscribed goes to the page as one
// JSON text frame (api::ws::encode_event); a page that fell more than the
// channel's 256 events behind gets one {"type":"resync"} and then the events
// the channel still holds. What the page sends is read and dropped.
//
// The receiver is subscribed when the handler runs, before the handshake's
// answer is written, so a page that loads its state over HTTP once its socket
// is open misses no change made in between.
//
// The WebSocket layer answers the handshake with its defaults: no subprotocol,
// no compression. A page that has sent nothing for 30 s (set_ping_after) is
// pinged, and one that has not answered by the next ping is taken for gone and
// closed: a browser answers pings on its own, so a
// live page is never timed out, while a vanished peer no longer holds its
// descriptor for ever. Each connection holds one of the frame's places for
// upgraded connections while it runs; beyond them the frame refuses with 503. A request that is not a
// valid version-13 upgrade gets that layer's own refusal (400, or 426 with
// "Sec-WebSocket-Version: 13") and the connection is closed. The localhost
// guard has refused a foreign Origin before the handler runs.
//
// The server never starts a close: it answers a page's Ping with a Pong and its
// Close with a Close, as the protocol requires, and besides events that and
// the pings above are all it sends. A connection ends when the page closes or
// goes away, a write fails, or the channel closes; it ends quietly.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <memory>

#include "events/events.h"
#include "http/http_types.h"
#include "http/request_context.h"
#include "http/router.h"

namespace qm::state {
struct AppState;
}

namespace qm::api::ws {

using Socket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// How long a page may stay silent before it is pinged (30 s); a ping still
// unanswered after as long again ends the connection. Process-wide, read by
// each connection as it opens; tests shorten it.
void set_ping_after(std::chrono::milliseconds silence);

// Registers GET "/ws" (outside "/api").
void ws_routes(http::Router& router, const std::shared_ptr<state::AppState>& state);

// The handler of GET /ws: subscribes, then hands the connection to the
// handshake and the session.
boost::asio::awaitable<http::HttpResponse> ws_upgrade(std::shared_ptr<state::AppState> state,
                                                http::RequestContext& ctx);

// Runs one open connection to its end: a reader that drops what the page sends
// and a writer that sends the receiver's events, one write at a time, both on
// the caller's executor, which must be a strand. Closes the socket at the end.
boost::asio::awaitable<void> session(Socket socket, events::Receiver receiver);

}  // namespace qm::api::ws

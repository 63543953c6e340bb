#include "api/ws/ws_session.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <string>
#include <utility>
#include <variant>

#include "api/ws/ws_event.h"
#include "state/app_state.h"

namespace qm::api::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

// A strand of the connection's own, over the io_context's executor itself when
// there is one (one type erasure per handler instead of two).
asio::any_io_executor own_strand(const asio::any_io_executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*io);
  }
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return asio::make_strand(s->get_inner_executor());
  }
  return asio::make_strand(ex);
}

void close_socket(Socket& socket) {
  error_code ignored;
  beast::get_lowest_layer(socket).socket().close(ignored);
}

// Reads whatever the page sends into a small buffer and drops it, so that the
// WebSocket layer sees its Ping and Close frames and answers them. Ends with
// the page's close or the first read error.
asio::awaitable<void> drop_incoming(Socket& socket) {
  std::array<char, 512> scratch;
  for (;;) {
    error_code ec;
    co_await socket.async_read_some(asio::buffer(scratch),
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

// One event, one frame, one write at a time. While a write waits on a slow
// page, the receiver is not read: that page lags on its own receiver only.
asio::awaitable<void> send_events(Socket& socket, events::Receiver& receiver) {
  for (;;) {
    auto item = co_await receiver.recv();
    std::string text;
    if (auto* event = std::get_if<events::ChangeEvent>(&item)) {
      try {
        text = encode_event(*event);
      } catch (const std::exception&) {
        continue;  // an event that cannot be written is skipped, not fatal
      }
    } else if (std::holds_alternative<events::Receiver::Lagged>(item)) {
      text = encode_event(events::ChangeEvent::Resync{});
    } else {
      co_return;  // the channel closed
    }
    error_code ec;
    co_await socket.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

std::atomic<std::int64_t> g_ping_after_ms{30000};

// The upgraded connection: the handshake, then the session on a strand of its
// own, awaited: the frame counts the connection until this returns.
asio::awaitable<void> answer_handshake(std::shared_ptr<events::Receiver> receiver,
                                       http::UpgradedConnection connection) {
  const std::chrono::milliseconds ping_after(g_ping_after_ms.load(std::memory_order_relaxed));
  Socket socket(std::move(connection.stream));
  // No time-out of the frame carries over: an idle page stays connected as
  // long as it answers. A peer that vanished without a word (a sleeping
  // laptop, a dropped network) would otherwise hold its descriptor for ever:
  // after `ping_after` of silence it is pinged, and a ping still unanswered at
  // the next one ends the connection. Any frame from the page counts as an
  // answer.
  beast::get_lowest_layer(socket).expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(30);
  timeouts.idle_timeout = 2 * ping_after;
  timeouts.keep_alive_pings = true;
  socket.set_option(timeouts);
  // One event is one frame, whatever its size (the layer splits at 4 KiB by default).
  socket.auto_fragment(false);
  socket.text(true);
  error_code ec;
  // On an invalid upgrade this writes the layer's own refusal and fails.
  co_await socket.async_accept(connection.request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    close_socket(socket);
    co_return;
  }
  auto strand = own_strand(socket.get_executor());
  auto running = session(std::move(socket), std::move(*receiver));
  co_await asio::co_spawn(strand, std::move(running), asio::use_awaitable);
}

}  // namespace

void set_ping_after(std::chrono::milliseconds silence) {
  g_ping_after_ms.store(silence.count(), std::memory_order_relaxed);
}

asio::awaitable<void> session(Socket socket, events::Receiver receiver) {
  using namespace asio::experimental::awaitable_operators;
  try {
    // The whole reader races the whole writer once: the loser is cancelled
    // only when the connection ends anyway. (Racing each read against each
    // receive would cancel WebSocket reads, and that breaks the stream.)
    co_await (drop_incoming(socket) || send_events(socket, receiver));
  } catch (const std::exception&) {
    // Ends quietly, whatever ended it.
  }
  close_socket(socket);
}

asio::awaitable<http::HttpResponse> ws_upgrade(std::shared_ptr<state::AppState> state,
                                         http::RequestContext& ctx) {
  // Subscribed now, before anything is answered: an event sent while the
  // handshake is under way reaches the page.
  auto receiver = std::make_shared<events::Receiver>(state->events.subscribe());
  ctx.upgrade([receiver](http::UpgradedConnection connection) {
    return answer_handshake(receiver, std::move(connection));
  });
  co_return http::HttpResponse{};  // dropped by the frame, which hands the connection over
}

void ws_routes(http::Router& router, const std::shared_ptr<state::AppState>& state) {
  router.route(boost::beast::http::verb::get, "/ws",
               [state](http::RequestContext& ctx) { return ws_upgrade(state, ctx); });
}

}  // namespace qm::api::ws

#include "http/http_server.h"

#include <poll.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "http/connection.h"
#include "http/server_core.h"
#include "runtime/log.h"

// The server in parts: this file is the listener (HttpServer, and the loop
// that accepts connections and sheds one at the cap); server_core.h holds what
// the listener and the connections share, connection.h one connection's state
// machine and its departed-client watch, request_reading.h the taking of
// requests and streamed bodies off the connection, reply_writing.h the putting
// of replies on it.
namespace qm::http {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace detail {
namespace {

using boost::system::error_code;

// What the accept loop does next after looking for room at the cap.
enum class AtCap { Accept, LookAgain, Stop };

// Whether a connection waits in the listener's queue now. The queue's own
// state, asked without waiting: a reactor's readiness may be out of date.
bool connection_waiting(tcp::acceptor& acceptor) {
  pollfd pending{acceptor.native_handle(), POLLIN, 0};
  return ::poll(&pending, 1, 0) > 0 && (pending.revents & POLLIN) != 0;
}

// A strand for one connection. Over an io_context the strand wraps its executor
// directly rather than the type-erased one: each handler then costs one type
// erasure instead of two.
asio::any_io_executor connection_strand(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*io);
  }
  return asio::make_strand(executor);
}

// Says `what` happens at the cap, once while the loop stays there.
void note_at_cap(const ServerCore& core, bool& at_cap, std::string_view what) {
  if (!at_cap) logging::warn(logging::kHttpTarget, what, {{"limit", std::to_string(core.cap)}});
  at_cap = true;
}

// Nobody could be shed: waits until a connection closes or goes idle, or a
// request passes its grace. `at_cap` says whether the cap was already logged.
asio::awaitable<void> wait_while_full(ServerCore& core, bool& at_cap) {
  note_at_cap(core, at_cap,
              "connection limit reached and none is idle; new connections wait until one "
              "closes or goes idle");
  core.room->expires_at(asio::steady_timer::time_point::max());
  // On the steady clock the wait also ends when the first request still
  // within its grace passes it; a clock of the caller's is followed by its
  // sweeps.
  if (const std::int64_t grace_end = core.next_grace_end();
      !core.limits.clock && grace_end != kNever) {
    core.room->expires_after(
        std::chrono::nanoseconds(std::max<std::int64_t>(0, grace_end - ticks(core.now()))));
  }
  co_await core.room->async_wait(asio::as_tuple(asio::use_awaitable));
}

// At the cap: waits for a connection to arrive (or for room), then makes room
// for it by closing the connection that may be shed first.
asio::awaitable<AtCap> make_room(ServerCore& core, tcp::acceptor& acceptor, bool& at_cap) {
  core.awaiting_arrival = true;
  auto [wait_ec] =
      co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
  core.awaiting_arrival = false;
  if (core.stopping() || !acceptor.is_open()) co_return AtCap::Stop;
  if (wait_ec) co_return AtCap::LookAgain;  // room was made meanwhile
  // A readiness the reactor saw for a connection that an accept already took
  // can end the wait with nobody waiting; shedding on it would close a
  // connection for no one.
  if (!connection_waiting(acceptor)) co_return AtCap::LookAgain;
  bool shed = false;
  if (auto victim = core.next_to_shed(ticks(core.now()))) {
    auto shedding = victim->shed();
    shed = co_await asio::co_spawn(victim->executor(), std::move(shedding), asio::use_awaitable);
  }
  if (!shed) {
    if (!core.wait_for_room()) co_return AtCap::LookAgain;
    // One that went idle before the wait was set up would not wake it.
    if (core.next_to_shed(ticks(core.now()))) co_return AtCap::LookAgain;
    co_await wait_while_full(core, at_cap);
    co_return AtCap::LookAgain;
  }
  note_at_cap(core, at_cap,
              "connection limit reached; the longest-idle connections make room for new ones");
  co_return AtCap::Accept;
}

// Accepts one connection and starts serving it; false when the loop is to end.
// `failing` says whether the last accept failed (logged once in a row).
asio::awaitable<bool> accept_one(const std::shared_ptr<ServerCore>& core, tcp::acceptor& acceptor,
                                 bool& failing) {
  asio::any_io_executor conn_strand = connection_strand(acceptor.get_executor());
  auto [ec, socket] =
      co_await acceptor.async_accept(conn_strand, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    if (!acceptor.is_open() || core->stopping()) co_return false;
    if (!failing) {
      logging::warn(logging::kHttpTarget, "accepting a connection failed; trying again",
                    {{"error", ec.message()}});
    }
    failing = true;
    // Out of descriptors and the like: wait a moment instead of spinning.
    asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return true;
  }
  failing = false;
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto conn = std::make_shared<Connection>(core, std::move(socket));
  if (!core->add(conn)) co_return false;
  asio::co_spawn(
      conn->executor(), [conn]() { return conn->run(); },
      asio::bind_cancellation_slot(conn->handler_cancel.slot(), asio::detached));
  co_return true;
}

// Accepts connections until the stop or a closed acceptor ends it, and starts
// each one's coroutine on a strand of its own. At the cap it makes room for a
// connection that waits to be accepted by closing one that may be shed; when
// none can be, it stops accepting (logged) until one closes, goes idle or
// passes its grace. Runs on the core's accept strand.
asio::awaitable<void> accept_connections(std::shared_ptr<ServerCore> core,
                                         tcp::acceptor& acceptor) {
  bool at_cap = false;
  bool failing = false;
  while (!core->stopping()) {
    if (core->has_room()) {
      at_cap = false;
    } else {
      const AtCap next = co_await make_room(*core, acceptor, at_cap);
      if (next == AtCap::Stop) break;
      if (next == AtCap::LookAgain) continue;
    }
    const bool go_on = co_await accept_one(core, acceptor, failing);
    if (!go_on) break;
  }
  error_code ignored;
  acceptor.close(ignored);
  core->acceptor = nullptr;
  core->accept_ended();
}

}  // namespace
}  // namespace detail

HttpServer::HttpServer(std::shared_ptr<const Service> service, ServerLimits limits)
    : core_(std::make_shared<detail::ServerCore>(std::move(service), std::move(limits))) {}

HttpServer::~HttpServer() = default;

void HttpServer::stop() { core_->stop(); }

void HttpServer::sweep() { core_->sweep(); }

std::size_t HttpServer::open_connections() const { return core_->open(); }

std::size_t HttpServer::idle_connections() const { return core_->idle(); }

std::size_t HttpServer::open_upgraded() const { return core_->open_upgraded(); }

std::optional<ServerLimits::Clock::time_point> HttpServer::earliest_deadline() const {
  const std::int64_t earliest = core_->earliest_deadline();
  if (earliest == detail::kNever) return std::nullopt;
  return ServerLimits::Clock::time_point(std::chrono::duration_cast<ServerLimits::Clock::duration>(
      std::chrono::nanoseconds(earliest)));
}

asio::awaitable<void> HttpServer::serve(tcp::acceptor& acceptor, asio::awaitable<void> shutdown) {
  auto executor = co_await asio::this_coro::executor;
  auto core = core_;
  core->accept_strand.emplace(asio::make_strand(executor));
  core->acceptor = &acceptor;
  core->room.emplace(*core->accept_strand);
  core->sweep_timer.emplace(*core->accept_strand);
  core->drained.emplace(executor, 1);

  asio::co_spawn(
      *core->accept_strand,
      [core, trigger = std::move(shutdown)]() mutable -> asio::awaitable<void> {
        co_await std::move(trigger);
        core->stop();
      },
      asio::detached);

  if (core->limits.sweep_interval.count() > 0) {
    asio::co_spawn(
        *core->accept_strand,
        [core]() -> asio::awaitable<void> {
          for (;;) {
            core->sweep_timer->expires_after(core->limits.sweep_interval);
            auto [ec] = co_await core->sweep_timer->async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec) break;  // serving has ended
            core->sweep();
          }
        },
        asio::detached);
  }

  asio::co_spawn(
      *core->accept_strand,
      [core, &acceptor]() -> asio::awaitable<void> {
        co_await detail::accept_connections(core, acceptor);
      },
      asio::detached);

  co_await core->drained->async_receive(asio::as_tuple(asio::use_awaitable));
  asio::post(*core->accept_strand, [core] { core->sweep_timer->cancel(); });
}

}  // namespace qm::http

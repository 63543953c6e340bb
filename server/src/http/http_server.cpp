#include "http/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/accept_loop.h"
#include "http/server_core.h"

// The server in parts: server_core.h (what the listener and the connections
// share), accept_loop.h (accepting, and shedding at the cap), connection.h
// (one connection's state machine and its departed-client watch),
// request_reading.h and streamed_request_body.h (taking requests off the
// connection), reply_writing.h (putting replies on it).
namespace qm::http {

namespace asio = boost::asio;
using asio::ip::tcp;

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

/*
 * Builds a listening server inside the test process and tears it down again. The constructor binds
 * the acceptor, spawns the serve coroutine and only then starts the runtime. A channel carries the
 * shutdown signal into that coroutine, and a promise carries its end back to the thread that waits
 * in wait_stopped().
 */
#include "http/test_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

namespace qm::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using Trigger = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

TestServer::TestServer(http::Router router, std::vector<std::string> allowed_hosts,
                       std::function<void(http::Service&)> configure, http::ServerLimits limits) {
  runtime_ = std::make_unique<runtime::Runtime>(4);
  auto service = std::make_shared<http::Service>(std::move(router), allowed_hosts);
  if (configure) configure(*service);
  server_ = std::make_shared<http::HttpServer>(service, std::move(limits));
  auto acceptor = std::make_shared<tcp::acceptor>(runtime_->io());
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor->open(ep.protocol());
  acceptor->set_option(tcp::acceptor::reuse_address(true));
  acceptor->bind(ep);
  acceptor->listen(128);
  // Binding to port 0 lets the system choose, so the real number can be read only after bind().
  port_ = acceptor->local_endpoint().port();
  // One buffered slot lets try_send() store the signal even when nobody is receiving yet.
  auto trigger = std::make_shared<Trigger>(runtime_->io(), 1);
  trigger_ = trigger;
  auto done = std::make_shared<std::promise<void>>();
  served_ = done->get_future();
  auto server = server_;
  asio::co_spawn(
      runtime_->io(),
      [server, acceptor, trigger]() -> asio::awaitable<void> {
        auto wait = [](std::shared_ptr<Trigger> t) -> asio::awaitable<void> {
          co_await t->async_receive(asio::as_tuple(asio::use_awaitable));
        };
        auto shutdown = wait(trigger);
        co_await server->serve(*acceptor, std::move(shutdown));
      },
      [done](std::exception_ptr) { done->set_value(); });
  runtime_->start();
}

TestServer::~TestServer() {
  // The order matters: the serve coroutine runs on the runtime, so it gets up to ten seconds to
  // finish before the runtime stops.
  server_->stop();
  wait_stopped(std::chrono::seconds(10));
  runtime_->stop();
}

void TestServer::trigger_shutdown() {
  std::static_pointer_cast<Trigger>(trigger_)->try_send(boost::system::error_code{});
}

bool TestServer::wait_stopped(std::chrono::milliseconds limit) {
  // A timeout leaves stopped_ false, so a later call waits again.
  if (stopped_) return true;
  stopped_ = served_.wait_for(limit) == std::future_status::ready;
  return stopped_;
}

http::ServerLimits ManualClock::limits(http::ServerLimits base) {
  // The lambda keeps a pointer to this clock, so the clock must outlive any server given these
  // limits.
  base.clock = [this] { return now(); };
  base.sweep_interval = std::chrono::milliseconds(0);
  return base;
}

}  // namespace qm::testing

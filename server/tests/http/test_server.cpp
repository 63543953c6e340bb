#include "http/test_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <stdexcept>

namespace qm::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Trigger = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

TestServer::TestServer(api::Router router, std::vector<std::string> allowed_hosts,
                       std::function<void(api::Service&)> configure, api::ServerLimits limits) {
  runtime_ = std::make_unique<runtime::Runtime>(4);
  auto service = std::make_shared<api::Service>(std::move(router), allowed_hosts);
  if (configure) configure(*service);
  server_ = std::make_shared<api::HttpServer>(service, std::move(limits));
  auto acceptor = std::make_shared<tcp::acceptor>(runtime_->io());
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor->open(ep.protocol());
  acceptor->set_option(tcp::acceptor::reuse_address(true));
  acceptor->bind(ep);
  acceptor->listen(128);
  port_ = acceptor->local_endpoint().port();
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
  server_->stop();
  wait_stopped(std::chrono::seconds(10));
  runtime_->stop();
}

void TestServer::trigger_shutdown() {
  std::static_pointer_cast<Trigger>(trigger_)->try_send(boost::system::error_code{});
}

bool TestServer::wait_stopped(std::chrono::milliseconds limit) {
  if (stopped_) return true;
  stopped_ = served_.wait_for(limit) == std::future_status::ready;
  return stopped_;
}

struct RawClient::Impl {
  asio::io_context io;
  tcp::socket socket{io};
  boost::beast::flat_buffer buffer;
};

RawClient::RawClient(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  timeval tv{5, 0};
  ::setsockopt(impl_->socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

RawClient::~RawClient() = default;

// Blocking calls here may end with EINTR when a child of this process exits
// (some kernels interrupt them even for an ignored SIGCHLD): each resumes.
void RawClient::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    boost::system::error_code ec;
    sent += asio::write(impl_->socket, asio::buffer(bytes.data() + sent, bytes.size() - sent), ec);
    if (ec && ec != asio::error::interrupted) throw boost::system::system_error(ec);
  }
}

RawClient::Reply RawClient::read_reply(bool head) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  parser.skip(head);
  boost::system::error_code ec;
  do {
    ec = {};
    http::read(impl_->socket, impl_->buffer, parser, ec);
  } while (ec == asio::error::interrupted);
  if (ec) throw boost::system::system_error(ec);
  auto& msg = parser.get();
  Reply r;
  r.status = static_cast<int>(msg.result_int());
  r.version = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : msg) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers.emplace_back(name, std::string(f.value()));
  }
  r.body = msg.body();
  return r;
}

std::optional<std::string> RawClient::Reply::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::optional<std::string> RawClient::read_until_close() {
  std::string out(static_cast<const char*>(impl_->buffer.data().data()), impl_->buffer.size());
  impl_->buffer.clear();
  char chunk[8192];
  while (true) {
    ssize_t n = ::recv(impl_->socket.native_handle(), chunk, sizeof chunk, 0);
    if (n == 0) return out;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;  // time-out or reset
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

bool RawClient::closed_by_server(std::chrono::milliseconds limit) {
  pollfd p{impl_->socket.native_handle(), POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char c;
    ssize_t n = ::recv(impl_->socket.native_handle(), &c, 1, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN) return true;  // reset counts as closed
    if (n < 0) continue;
    // Unexpected bytes: not a close.
    return false;
  }
}

void RawClient::shutdown_send() {
  boost::system::error_code ec;
  impl_->socket.shutdown(tcp::socket::shutdown_send, ec);
}

void RawClient::close() {
  boost::system::error_code ec;
  impl_->socket.close(ec);
}

int RawClient::fd() const { return impl_->socket.native_handle(); }

api::ServerLimits ManualClock::limits(api::ServerLimits base) {
  base.clock = [this] { return now(); };
  base.sweep_interval = std::chrono::milliseconds(0);
  return base;
}

RawClient::Reply exchange(std::uint16_t port, const std::string& request_bytes, bool head) {
  RawClient c(port);
  c.send(request_bytes);
  return c.read_reply(head);
}

std::string request_text(const std::string& method, const std::string& target,
                         const std::vector<std::string>& headers,
                         const std::optional<std::string>& body) {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  if (body) out += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  out += "\r\n";
  if (body) out += *body;
  return out;
}

}  // namespace qm::testing

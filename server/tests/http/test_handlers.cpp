/*
 * Coroutine handlers with small, predictable replies, so that a socket test can check exactly what
 * a server sends back. Two answer at once, one parks a blocking-pool job on a shared future so
 * that the test decides when the reply goes out, and one takes over an upgraded connection and
 * copies bytes back.
 */
#include "http/test_handlers.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "http/responses.h"
#include "runtime/blocking.h"

namespace qm::testing {

namespace asio = boost::asio;
using http::HttpResponse;
using http::RequestContext;

asio::awaitable<HttpResponse> ok_json(RequestContext&) {
  co_return http::json_value_response(nlohmann::json{{"ok", true}});
}

asio::awaitable<HttpResponse> pad_length(RequestContext& ctx) {
  PadBody body = ctx.json<PadBody>();
  co_return http::json_value_response(nlohmann::json{{"len", body.pad.size()}});
}

asio::awaitable<HttpResponse> slow(std::shared_ptr<std::promise<void>> started,
                                   std::shared_future<void> release, RequestContext&) {
  // Fulfilled before the wait, so a test blocked on the matching future knows the handler is
  // running. Each call needs a fresh promise, since setting one twice throws std::future_error.
  started->set_value();
  auto job = [release] { release.wait(); };
  co_await runtime::run_blocking(std::move(job));
  co_return http::json_value_response(nlohmann::json{{"slow", true}});
}

asio::awaitable<void> echo_upgraded(http::UpgradedConnection conn) {
  static constexpr std::string_view kSwitch =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";
  co_await asio::async_write(conn.stream, asio::buffer(kSwitch.data(), kSwitch.size()),
                             asio::use_awaitable);
  std::string buf(1024, '\0');
  boost::system::error_code ec;
  // Errors land in ec instead of being thrown, so a client closing ends the loop normally, and
  // only the n bytes just read are sent back, not the whole buffer.
  while (!ec) {
    std::size_t n = co_await conn.stream.socket().async_read_some(
        asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      co_await asio::async_write(conn.stream, asio::buffer(buf.data(), n),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
  }
}

}  // namespace qm::testing

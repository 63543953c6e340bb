// Load benchmark of the HTTP frame: wrk on loopback against a small JSON route
// served through the whole frame (guard, router, no-store layer, handler,
// keep-alive, the watch for departed clients), then against a bare Beast server
// that answers the same bytes, and the ratio of the two request rates.
//
//   http_frame_bench [--seconds N] [--connections N] [--threads N] [--serve]
//
// Each wrk run is bounded by --seconds (default 5). --serve keeps the frame
// server running on 127.0.0.1 for manual checks (curl) until interrupted.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "http/http_server.h"
#include "http/json_body.h"
#include "http/responses.h"
#include "http/router.h"
#include "http/service.h"
#include "runtime/runtime.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using qm::api::HttpRequest;
using qm::api::HttpResponse;

HttpResponse bench_reply() {
  return qm::api::json_value_response(nlohmann::json{{"ok", true}, {"n", 42}});
}

asio::awaitable<HttpResponse> bench_route(qm::api::RequestContext&) { co_return bench_reply(); }

struct EchoBody {
  static constexpr qm::api::UnknownMembers unknown_members = qm::api::UnknownMembers::Ignore;
  std::string text;
  static EchoBody from_json(qm::api::JsonObjectReader& r) { return {r.required_str("text")}; }
};

asio::awaitable<HttpResponse> echo_route(qm::api::RequestContext& ctx) {
  EchoBody body = ctx.json<EchoBody>();
  co_return qm::api::json_value_response(nlohmann::json{{"length", body.text.size()}});
}

// The bare server: one coroutine per connection, read, answer the fixed bytes.
asio::awaitable<void> bare_session(tcp::socket socket, std::shared_ptr<const HttpResponse> reply) {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  while (true) {
    HttpRequest req;
    co_await http::async_read(socket, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    HttpResponse res = *reply;
    res.keep_alive(req.keep_alive());
    co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !req.keep_alive()) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> bare_accept(tcp::acceptor& acceptor,
                                  std::shared_ptr<const HttpResponse> reply) {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true));
    auto session = bare_session(std::move(socket), reply);
    asio::co_spawn(acceptor.get_executor(), std::move(session), asio::detached);
  }
}

tcp::acceptor listen(asio::io_context& io) {
  tcp::acceptor acceptor(io);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(ep.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen(128);
  return acceptor;
}

std::optional<double> run_wrk(unsigned short port, int seconds, int connections, int threads) {
  std::string cmd = "timeout " + std::to_string(seconds + 10) + " wrk -t" +
                    std::to_string(threads) + " -c" + std::to_string(connections) + " -d" +
                    std::to_string(seconds) + "s http://127.0.0.1:" + std::to_string(port) +
                    "/api/bench 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  std::fputs(out.c_str(), stdout);
  auto pos = out.find("Requests/sec:");
  if (pos == std::string::npos) return std::nullopt;
  return std::strtod(out.c_str() + pos + 13, nullptr);
}

int arg_int(int argc, char** argv, const char* name, int def) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == name) return std::atoi(argv[i + 1]);
  }
  return def;
}

bool has_flag(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == name) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = std::min(arg_int(argc, argv, "--seconds", 5), 60);
  const int connections = arg_int(argc, argv, "--connections", 32);
  const int threads = arg_int(argc, argv, "--threads", 2);

  qm::runtime::Runtime runtime;
  qm::api::Router router;
  router.api(http::verb::get, "/bench", bench_route);
  router.api(http::verb::post, "/echo", echo_route);
  auto service = std::make_shared<qm::api::Service>(std::move(router), std::vector<std::string>{});
  auto server = std::make_shared<qm::api::HttpServer>(service);
  tcp::acceptor frame_acceptor = listen(runtime.io());
  const unsigned short frame_port = frame_acceptor.local_endpoint().port();
  std::promise<void> served;
  asio::co_spawn(
      runtime.io(),
      [&]() -> asio::awaitable<void> {
        asio::signal_set signals(runtime.io(), SIGINT, SIGTERM);
        auto trigger = [](asio::signal_set& s) -> asio::awaitable<void> {
          co_await s.async_wait(asio::as_tuple(asio::use_awaitable));
        }(signals);
        co_await server->serve(frame_acceptor, std::move(trigger));
      },
      [&](std::exception_ptr) { served.set_value(); });
  runtime.start();

  if (has_flag(argc, argv, "--serve")) {
    std::printf("frame server on http://127.0.0.1:%u (GET /api/bench, POST /api/echo); ^C ends\n",
                frame_port);
    std::fflush(stdout);
    served.get_future().wait();
    return 0;
  }

  std::printf("== frame (127.0.0.1:%u)\n", frame_port);
  auto frame_rate = run_wrk(frame_port, seconds, connections, threads);
  server->stop();
  served.get_future().wait_for(std::chrono::seconds(10));

  // The bare server answers the frame's exact reply bytes (no-store included).
  auto reply = std::make_shared<HttpResponse>(bench_reply());
  reply->set(http::field::cache_control, "no-store");
  reply->prepare_payload();
  tcp::acceptor bare_acceptor = listen(runtime.io());
  const unsigned short bare_port = bare_acceptor.local_endpoint().port();
  auto bare_loop = bare_accept(bare_acceptor, reply);
  asio::co_spawn(runtime.io(), std::move(bare_loop), asio::detached);
  std::printf("== bare Beast (127.0.0.1:%u)\n", bare_port);
  auto bare_rate = run_wrk(bare_port, seconds, connections, threads);

  if (!frame_rate || !bare_rate) {
    std::fprintf(stderr, "wrk gave no request rate\n");
    return 1;
  }
  std::printf("\nframe %.0f req/s, bare %.0f req/s, frame/bare = %.2f\n", *frame_rate, *bare_rate,
              *frame_rate / *bare_rate);
  runtime.stop();
  return 0;
}

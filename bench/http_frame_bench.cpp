// Load benchmark of the HTTP frame: wrk on loopback against a small JSON route
// served through the whole frame (guard, router, no-store layer, handler,
// keep-alive, deadlines), against GET /api/health with its database probe on a
// real main database in a temporary folder, and against a bare Beast server
// that answers the small route's bytes. Each round runs them one after the
// other (the bare server before and after the frame's two, so a busy machine
// weighs on both sides alike), and the ratios to the bare server's rate are
// given per round and as medians.
//
// Then two routes that read the main and the index database through the whole
// server (GET /api/workstreams/projects over a few projects, GET
// /api/r/{slug}/index of a small watched repository), each against a bare
// Beast server answering that route's own reply bytes, with the blocking and
// database threads the server ends up holding.
//
//   http_frame_bench [--seconds N] [--connections N] [--threads N] [--rounds N] [--serve]
//
// Defaults: 5 s per run, wrk -t4 -c64, 5 rounds. --serve keeps the frame server
// running on 127.0.0.1 for manual checks (curl) until interrupted.
#include <algorithm>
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
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/health.h"
#include "state/app_state.h"
#include "config/config.h"
#include "events/events.h"
#include "http/http_server.h"
#include "http/json_body.h"
#include "http/responses.h"
#include "http/router.h"
#include "http/service.h"
#include "runtime/runtime.h"
#include "store/index_db.h"
#include "store/main_db.h"
#include "support/bench_args.h"
#include "support/bench_http.h"
#include "support/bench_server.h"
#include "support/shell.h"

namespace {

using qm::bench::arg_int;
using qm::bench::has_flag;
using qm::bench::median;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beast_http = boost::beast::http;
using asio::ip::tcp;
using qm::http::HttpRequest;
using qm::http::HttpResponse;

HttpResponse bench_reply() {
  return qm::http::json_value_response(nlohmann::json{{"ok", true}, {"n", 42}});
}

asio::awaitable<HttpResponse> bench_route(qm::http::RequestContext&) { co_return bench_reply(); }

struct EchoBody {
  static constexpr qm::http::UnknownMembers unknown_members = qm::http::UnknownMembers::Ignore;
  std::string text;
  static EchoBody from_json(qm::http::JsonObjectReader& r) { return {r.required_str("text")}; }
};

asio::awaitable<HttpResponse> echo_route(qm::http::RequestContext& ctx) {
  EchoBody body = ctx.json<EchoBody>();
  co_return qm::http::json_value_response(nlohmann::json{{"length", body.text.size()}});
}

// The bare server: one coroutine per connection, read, answer the fixed bytes.
asio::awaitable<void> bare_session(tcp::socket socket, std::shared_ptr<const HttpResponse> reply) {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  while (true) {
    HttpRequest req;
    co_await beast_http::async_read(socket, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    HttpResponse res = *reply;
    res.keep_alive(req.keep_alive());
    co_await beast_http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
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

// A reply with `body` as JSON, as the frame sends it (no-store).
std::shared_ptr<HttpResponse> fixed_json_reply(const std::string& body) {
  auto reply = std::make_shared<HttpResponse>(beast_http::status::ok, 11);
  reply->set(beast_http::field::content_type, "application/json");
  reply->set(beast_http::field::cache_control, "no-store");
  reply->body() = body;
  reply->prepare_payload();
  return reply;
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

std::optional<double> run_wrk(unsigned short port, const char* path, int seconds, int connections,
                              int threads) {
  std::string cmd = "timeout " + std::to_string(seconds + 10) + " wrk -t" +
                    std::to_string(threads) + " -c" + std::to_string(connections) + " -d" +
                    std::to_string(seconds) + "s http://127.0.0.1:" + std::to_string(port) + path +
                    " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  auto pos = out.find("Requests/sec:");
  if (pos == std::string::npos || out.find("Non-2xx") != std::string::npos) {
    std::fputs(out.c_str(), stdout);
    return std::nullopt;
  }
  return std::strtod(out.c_str() + pos + 13, nullptr);
}

// The database routes through the whole server (its own router and runtime
// over the same state), each against a bare server answering its reply bytes.
int database_rounds(qm::bench::BenchState& bench, asio::io_context& io, int seconds,
                    int connections, int threads, int rounds) {
  using qm::bench::run;
  using qm::bench::shell_quote;
  const std::filesystem::path repo = bench.config().code_root / "bench-repo";
  run("git init -q " + shell_quote(repo.string()) + " && cd " + shell_quote(repo.string()) +
      " && for i in 1 2 3 4 5 6 7 8; do echo \"int f$i(void) { return $i; }\" > f$i.c; done" +
      " && git add . && git -c user.name=bench -c user.email=bench@example.com commit -qm files");
  qm::bench::BenchServer server(bench.state(), std::thread::hardware_concurrency());
  {
    qm::testing::HttpConnection client(server.port(), qm::bench::kBenchLimits);
    qm::bench::ok_body(client, "POST", "/api/repos", R"({"rel_path":"bench-repo"})");
    for (int i = 1; i <= 5; ++i) {
      qm::bench::ok_body(client, "POST", "/api/workstreams/projects",
                         R"({"name":"project )" + std::to_string(i) + R"("})");
    }
  }
  const char* routes[] = {"/api/workstreams/projects", "/api/r/bench-repo/index"};
  int status = 0;
  for (const char* route : routes) {
    // A connection of its own: one kept through a route's rounds would sit
    // idle past the server's keep-alive limit and be closed.
    qm::testing::HttpConnection client(server.port(), qm::bench::kBenchLimits);
    // The reply as it stands once the repository's first index pass is done.
    std::string body;
    for (int tries = 0; tries < 600; ++tries) {
      body = qm::bench::ok_body(client, "GET", route);
      if (body.find("\"first_scan_done\":false") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    tcp::acceptor bare_acceptor = listen(io);
    const unsigned short bare_port = bare_acceptor.local_endpoint().port();
    auto bare_loop = bare_accept(bare_acceptor, fixed_json_reply(body));
    asio::co_spawn(io, std::move(bare_loop), asio::detached);
    std::vector<double> ratio;
    for (int round = 1; round <= rounds; ++round) {
      auto bare_before = run_wrk(bare_port, route, seconds, connections, threads);
      auto rate = run_wrk(server.port(), route, seconds, connections, threads);
      auto bare_after = run_wrk(bare_port, route, seconds, connections, threads);
      if (!rate || !bare_before || !bare_after) {
        std::fprintf(stderr, "wrk gave no request rate (or non-2xx replies) for %s\n", route);
        status = 1;
        break;
      }
      const double bare_rate = (*bare_before + *bare_after) / 2;
      ratio.push_back(*rate / bare_rate);
      // Jobs go to the first runtime made (Runtime::current), not the server's own.
      qm::runtime::Runtime& jobs = *qm::runtime::Runtime::current();
      std::printf(
          "%s round %d: %.0f req/s, bare %.0f req/s, ratio %.2f, blocking threads %zu, "
          "database threads %zu\n",
          route, round, *rate, bare_rate, ratio.back(), jobs.blocking().thread_count(),
          jobs.database_blocking().thread_count());
      std::fflush(stdout);
    }
    if (status == 0) std::printf("median %s/bare = %.2f (goal 0.50)\n", route, median(ratio));
    boost::system::error_code ignored;
    bare_acceptor.close(ignored);
    if (status != 0) break;
  }
  server.stop();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = std::min(arg_int(argc, argv, "--seconds", 5), 60);
  const int connections = arg_int(argc, argv, "--connections", 64);
  const int threads = arg_int(argc, argv, "--threads", 4);
  const int rounds = std::clamp(arg_int(argc, argv, "--rounds", 5), 1, 20);


  // A real shared state over fresh databases, for the health route.
  qm::bench::BenchState bench("http-frame-bench");
  int status = 0;
  {
    qm::runtime::Runtime runtime;
    runtime.start();
    const auto& state = bench.state();
    qm::http::Router router;
    router.api(beast_http::verb::get, "/bench", bench_route);
    router.api(beast_http::verb::post, "/echo", echo_route);
    qm::api::health_routes(router, state);
    auto service =
        std::make_shared<qm::http::Service>(std::move(router), std::vector<std::string>{});
    auto server = std::make_shared<qm::http::HttpServer>(service);
    tcp::acceptor frame_acceptor = listen(runtime.io());
    const unsigned short frame_port = frame_acceptor.local_endpoint().port();
    std::promise<void> served;
    asio::signal_set signals(runtime.io(), SIGINT, SIGTERM);
    auto trigger = [](asio::signal_set& s) -> asio::awaitable<void> {
      co_await s.async_wait(asio::as_tuple(asio::use_awaitable));
    }(signals);
    auto serving = server->serve(frame_acceptor, std::move(trigger));
    asio::co_spawn(runtime.io(), std::move(serving),
                   [&](std::exception_ptr) { served.set_value(); });

    if (has_flag(argc, argv, "--serve")) {
      std::printf(
          "frame server on http://127.0.0.1:%u (GET /api/bench, GET /api/health, POST "
          "/api/echo); ^C ends\n",
          frame_port);
      std::fflush(stdout);
      served.get_future().wait();
    } else {
      // The bare server answers the frame's exact reply bytes (no-store included).
      auto reply = std::make_shared<HttpResponse>(bench_reply());
      reply->set(beast_http::field::cache_control, "no-store");
      reply->prepare_payload();
      tcp::acceptor bare_acceptor = listen(runtime.io());
      const unsigned short bare_port = bare_acceptor.local_endpoint().port();
      auto bare_loop = bare_accept(bare_acceptor, reply);
      asio::co_spawn(runtime.io(), std::move(bare_loop), asio::detached);

      std::printf("wrk -t%d -c%d, %d s per run; frame on %u, bare Beast on %u\n", threads,
                  connections, seconds, frame_port, bare_port);
      std::vector<double> json_ratio, health_ratio;
      for (int round = 1; round <= rounds && status == 0; ++round) {
        // The bare rate is taken before and after the frame's runs, so that a
        // load that changes during the round weighs on both sides alike.
        auto bare_before = run_wrk(bare_port, "/api/bench", seconds, connections, threads);
        auto frame_rate = run_wrk(frame_port, "/api/bench", seconds, connections, threads);
        auto health_rate = run_wrk(frame_port, "/api/health", seconds, connections, threads);
        auto bare_after = run_wrk(bare_port, "/api/bench", seconds, connections, threads);
        if (!frame_rate || !bare_before || !bare_after || !health_rate) {
          std::fprintf(stderr, "wrk gave no request rate (or non-2xx replies)\n");
          status = 1;
          break;
        }
        const double bare_rate = (*bare_before + *bare_after) / 2;
        json_ratio.push_back(*frame_rate / bare_rate);
        health_ratio.push_back(*health_rate / bare_rate);
        std::printf(
            "round %d: frame %.0f req/s, health %.0f req/s, bare %.0f req/s; "
            "frame/bare %.2f, health/bare %.2f\n",
            round, *frame_rate, *health_rate, bare_rate, json_ratio.back(), health_ratio.back());
        std::fflush(stdout);
      }
      if (status == 0) {
        std::printf("median frame/bare = %.2f, health/bare = %.2f\n", median(json_ratio),
                    median(health_ratio));
      }
      if (status == 0) {
        status = database_rounds(bench, runtime.io(), seconds, connections, threads, rounds);
      }
      boost::system::error_code ignored;
      bare_acceptor.close(ignored);
      server->stop();
      served.get_future().wait_for(std::chrono::seconds(10));
    }
    runtime.stop();
  }
  return status;
}

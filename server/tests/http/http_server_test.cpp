// The frame over real sockets: a server on 127.0.0.1 with test routes.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "http/responses.h"
#include "http/test_handlers.h"
#include "http/test_server.h"
#include "runtime/blocking.h"
#include "runtime/runtime.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace qm::testing {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using http::HttpResponse;
using http::RequestContext;
using namespace std::chrono_literals;

struct StrictBody {
  static constexpr http::UnknownMembers unknown_members = http::UnknownMembers::Refuse;
  std::int64_t revision;
  static StrictBody from_json(http::JsonObjectReader& r) { return {r.required_i64("revision")}; }
};

struct PathQuery {
  std::string path;
  static PathQuery from_query(http::QueryReader& q) { return {q.required_str("path")}; }
};

// What the waiting handler reports to the test.
struct WaitProbe {
  std::promise<void> started;
  std::promise<std::chrono::steady_clock::time_point> cancelled_at;
};

asio::awaitable<HttpResponse> small_json(RequestContext&) {
  co_return http::json_value_response(nlohmann::json{{"ok", true}, {"n", 1}});
}

asio::awaitable<HttpResponse> echo_pad(RequestContext& ctx) {
  PadBody body = ctx.json<PadBody>();
  co_return http::text_response(beast_http::status::ok, body.pad);
}

asio::awaitable<HttpResponse> strict(RequestContext& ctx) {
  StrictBody body = ctx.json<StrictBody>();
  co_return http::json_value_response(nlohmann::json{{"revision", body.revision}});
}

asio::awaitable<HttpResponse> query_path(RequestContext& ctx) {
  PathQuery q = ctx.query<PathQuery>();
  co_return http::json_value_response(nlohmann::json{{"path", q.path}});
}

// Waits on the blocking pool, as a git child would, until the request is
// cancelled (or far longer than any test waits for it).
asio::awaitable<HttpResponse> wait_for_cancel(std::shared_ptr<WaitProbe> probe,
                                              RequestContext& ctx) {
  CancelFlag flag = ctx.cancel_flag();
  // (The job is named first: GCC 12 destroys a lambda temporary of a co_await
  // expression twice.)
  auto job = [probe, flag] {
    probe->started.set_value();
    if (eventually([&] { return flag.is_set(); }, 2 * kPatience)) {
      probe->cancelled_at.set_value(std::chrono::steady_clock::now());
    }
  };
  co_await runtime::run_blocking(std::move(job));
  co_return http::json_value_response(nlohmann::json{{"waited", true}});
}

// Awaits a cancellable operation (a timer of an hour) and reports when the
// frame cancelled it.
asio::awaitable<HttpResponse> sleep_until_cancelled(std::shared_ptr<WaitProbe> probe,
                                                    RequestContext& ctx) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  probe->started.set_value();
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted && ctx.cancel_flag().is_set()) {
    probe->cancelled_at.set_value(std::chrono::steady_clock::now());
  }
  co_return http::json_value_response(nlohmann::json{{"slept", true}});
}

struct Fixture {
  std::shared_ptr<WaitProbe> probe = std::make_shared<WaitProbe>();
  std::shared_ptr<WaitProbe> sleep_probe = std::make_shared<WaitProbe>();
  std::shared_ptr<std::promise<void>> slow_started = std::make_shared<std::promise<void>>();
  std::promise<void> slow_release;
  std::shared_future<void> slow_released = slow_release.get_future().share();
  std::atomic<int> ws_handler_runs{0};

  http::Router router() {
    http::Router r;
    using V = beast_http::verb;
    r.api(V::get, "/json", small_json);
    r.api(V::post, "/pad", pad_length);
    r.api(V::post, "/strict", strict);
    r.api(V::post, "/echo-pad", echo_pad);
    r.api(V::get, "/query", query_path);
    r.api(V::get, "/wait", [p = probe](RequestContext& ctx) { return wait_for_cancel(p, ctx); });
    r.api(V::get, "/sleep",
          [p = sleep_probe](RequestContext& ctx) { return sleep_until_cancelled(p, ctx); });
    r.api(V::get, "/slow",
          [s = slow_started, f = slow_released](RequestContext& ctx) { return slow(s, f, ctx); });
    r.route(V::get, "/ws", [this](RequestContext& ctx) -> asio::awaitable<HttpResponse> {
      ++ws_handler_runs;
      ctx.upgrade(echo_upgraded);
      return small_json(ctx);
    });
    return r;
  }
};

// Marks every reply it sees, standing in for response compression.
void mark_replies(http::Service& service) {
  service.add_reply_transform(
      [](const http::HttpRequest&, HttpResponse& res) { res.set("x-transformed", "1"); });
}

std::string padded_json(std::size_t total) {
  const std::string head = R"({"pad":")", tail = R"("})";
  return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

TEST(HttpServer, AnswersJsonKeepsAliveAndPipelines) {
  Fixture f;
  TestServer server(f.router(), {}, mark_replies);
  HttpConnection c(server.port());
  c.send(request_text("GET", "/api/json"));
  auto r = c.read_reply();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"n":1,"ok":true})");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("content-length"), "17");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.header("x-transformed"), "1");
  // Two requests in one write: two replies, in order, on the same connection.
  c.send(request_text("GET", "/api/query?path=a") + request_text("GET", "/api/query?path=b"));
  EXPECT_EQ(c.read_reply().body, R"({"path":"a"})");
  EXPECT_EQ(c.read_reply().body, R"({"path":"b"})");
  // HEAD: the GET's headers, no body; the connection stays usable.
  c.send(request_text("HEAD", "/api/json"));
  auto head = c.read_reply(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "17");
  EXPECT_EQ(head.body, "");
  c.send(request_text("GET", "/api/json"));
  EXPECT_EQ(c.read_reply().body, R"({"n":1,"ok":true})");
}

TEST(HttpServer, ClosesAfterHttp10AndConnectionClose) {
  Fixture f;
  TestServer server(f.router());
  {
    HttpConnection c(server.port());
    c.send("GET /api/json HTTP/1.0\r\nHost: localhost\r\n\r\n");
    auto all = c.read_until_close();
    ASSERT_TRUE(all.has_value()) << "the server did not close the HTTP/1.0 connection";
    EXPECT_TRUE(all->starts_with("HTTP/1.")) << *all;
    EXPECT_NE(all->find(" 200 "), std::string::npos);
    EXPECT_TRUE(all->ends_with(R"({"n":1,"ok":true})")) << *all;
  }
  {
    HttpConnection c(server.port());
    c.send(request_text("GET", "/api/json", {"Connection: close"}));
    auto r = c.read_reply();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(c.closed_by_server(5s));
  }
  {
    // HTTP/1.0 asking for keep-alive keeps the connection.
    HttpConnection c(server.port());
    c.send("GET /api/json HTTP/1.0\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(c.read_reply().status, 200);
    c.send(request_text("GET", "/api/json"));
    EXPECT_EQ(c.read_reply().status, 200);
  }
}

TEST(HttpServer, BodyLimitAndReadRefusals) {
  Fixture f;
  TestServer server(f.router(), {}, mark_replies);
  const std::string json = "Content-Type: application/json";
  {
    auto r =
        exchange(server.port(), request_text("POST", "/api/pad", {json}, padded_json(2097152)));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"len":2097142})");
  }
  struct Case {
    std::string what;
    std::string request;
    int status;
    std::string body_start;
  };
  const std::vector<Case> cases = {
      {"one byte over", request_text("POST", "/api/pad", {json}, padded_json(2097153)), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"chunked over",
       "POST /api/pad HTTP/1.1\r\nHost: localhost\r\n" + json +
           "\r\nTransfer-Encoding: chunked\r\n\r\n200001\r\n" + padded_json(0x200001) +
           "\r\n0\r\n\r\n",
       413, "Failed to buffer the request body: length limit exceeded"},
      {"text/plain",
       request_text("POST", "/api/pad", {"Content-Type: text/plain"}, R"({"pad":"x"})"), 415,
       "Expected request with `Content-Type: application/json`"},
      {"no content type", request_text("POST", "/api/pad", {}, R"({"pad":"x"})"), 415,
       "Expected request with `Content-Type: application/json`"},
      {"not JSON", request_text("POST", "/api/pad", {json}, R"({"pad":)"), 400,
       "Failed to parse the request body as JSON: "},
      {"wrong type", request_text("POST", "/api/pad", {json}, R"({"pad":1})"), 422,
       "Failed to deserialize the JSON body into the target type: pad: invalid type"},
      {"member twice", request_text("POST", "/api/pad", {json}, R"({"pad":"a","pad":"b"})"), 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `pad`"},
      {"unknown member, refused",
       request_text("POST", "/api/strict", {json}, R"({"revision":1,"x":2})"), 422,
       "Failed to deserialize the JSON body into the target type: unknown field `x`"},
      {"repeated query key", request_text("GET", "/api/query?path=a&path=b"), 400,
       "Failed to deserialize query string: duplicate field `path`"},
  };
  for (const auto& c : cases) {
    auto r = exchange(server.port(), c.request);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_TRUE(r.body.starts_with(c.body_start)) << c.what << ": " << r.body;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.what;
    EXPECT_EQ(r.header("cache-control"), "no-store") << c.what;
    EXPECT_EQ(r.header("x-transformed"), "1") << c.what;
  }
  // Unknown members are ignored by records that do not refuse them.
  auto ok =
      exchange(server.port(), request_text("POST", "/api/pad", {json}, R"({"pad":"ab","x":[1]})"));
  EXPECT_EQ(ok.body, R"({"len":2})");
}

TEST(HttpServer, TransformsSeeSmallAndLargeReplies) {
  Fixture f;
  TestServer server(f.router(), {}, mark_replies);
  const std::string json = "Content-Type: application/json";
  // A large reply is transformed too (on the blocking pool).
  auto big = exchange(server.port(),
                      request_text("POST", "/api/echo-pad", {json}, padded_json(600 * 1024)));
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body.size(), 600u * 1024 - 10);
  EXPECT_EQ(big.header("x-transformed"), "1");
  EXPECT_EQ(exchange(server.port(), request_text("GET", "/api/json")).header("x-transformed"), "1");
}

TEST(HttpServer, ExpectContinueIsAnsweredBeforeTheBody) {
  Fixture f;
  TestServer server(f.router());
  const std::string body = R"({"pad":"abc"})";
  HttpConnection c(server.port());
  c.send(
      "POST /api/pad HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Expect: 100-continue\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n");
  auto interim = c.read_reply(true);
  EXPECT_EQ(interim.status, 100);
  c.send(body);
  EXPECT_EQ(c.read_reply().body, R"({"len":3})");

  // Over the limit: refused at once, without asking for the body.
  HttpConnection big(server.port());
  big.send(
      "POST /api/pad HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Expect: 100-continue\r\nContent-Length: 2097153\r\n\r\n");
  auto refused = big.read_reply();
  EXPECT_EQ(refused.status, 413);
  EXPECT_TRUE(big.closed_by_server(5s));
}

TEST(HttpServer, GuardRefusalsPassNoOtherLayer) {
  Fixture f;
  TestServer server(f.router(), {"MyBox"}, mark_replies);
  auto send = [&](const std::string& text) { return exchange(server.port(), text); };
  auto r = send("GET /api/json HTTP/1.1\r\nHost: 127.0.0.2:8788\r\nAccept-Encoding: gzip\r\n\r\n");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(
      r.body,
      R"({"detail":"this server only answers requests addressed to localhost","kind":"forbidden"})");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_FALSE(r.header("cache-control").has_value());
  EXPECT_FALSE(r.header("x-transformed").has_value());
  EXPECT_FALSE(r.header("content-encoding").has_value());
  {
    // A refused request without a body leaves the connection usable.
    HttpConnection c(server.port());
    c.send("GET /api/json HTTP/1.1\r\nHost: evil.example\r\n\r\n");
    EXPECT_EQ(c.read_reply().status, 403);
    c.send(request_text("GET", "/api/json"));
    EXPECT_EQ(c.read_reply().status, 200);
    // One with a body is answered, then the connection is closed.
    c.send(
        "POST /api/pad HTTP/1.1\r\nHost: evil.example\r\nContent-Type: application/json\r\n"
        "Content-Length: 11\r\n\r\n{\"pad\":\"x\"}");
    EXPECT_EQ(c.read_reply().status, 403);
    EXPECT_TRUE(c.closed_by_server(5s));
  }

  EXPECT_EQ(send("GET /api/json HTTP/1.1\r\nHost: mybox:8788\r\n\r\n").status, 200);
  EXPECT_EQ(send("GET /api/json HTTP/1.1\r\nHost: otherbox:8788\r\n\r\n").status, 403);

  auto post = send(request_text(
      "POST", "/api/pad", {"Origin: null", "Content-Type: application/json"}, R"({"pad":"x"})"));
  EXPECT_EQ(post.status, 403);
  EXPECT_EQ(post.body,
            R"({"detail":"requests from other sites are not accepted","kind":"forbidden"})");
  EXPECT_EQ(send(request_text("POST", "/api/pad",
                              {"Origin: http://localhost:5173", "Content-Type: application/json"},
                              R"({"pad":"x"})"))
                .status,
            200);
  EXPECT_EQ(send(request_text("GET", "/api/json", {"Origin: https://evil.example"})).status, 403);
  EXPECT_EQ(send(request_text("GET", "/api/json", {"Sec-Fetch-Site: cross-site"})).status, 403);
  EXPECT_EQ(send(request_text("GET", "/api/json", {"Sec-Fetch-Site: same-origin"})).status, 200);

  // A WebSocket upgrade from another site never reaches its handler.
  auto ws = send(request_text(
      "GET", "/ws", {"Upgrade: websocket", "Connection: Upgrade", "Origin: http://evil.example"}));
  EXPECT_EQ(ws.status, 403);
  EXPECT_EQ(f.ws_handler_runs.load(), 0);
}

TEST(HttpServer, UpgradeHandsTheConnectionOver) {
  Fixture f;
  TestServer server(f.router());
  HttpConnection c(server.port());
  c.send(request_text("GET", "/ws",
                      {"Upgrade: echo", "Connection: Upgrade", "Origin: http://localhost:8788"}));
  auto r = c.read_reply(true);
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.header("upgrade"), "echo");
  c.send("ping");
  char buf[4] = {};
  ASSERT_EQ(::recv(c.fd(), buf, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
}

TEST(HttpServer, ClientGoneSetsTheCancelFlag) {
  Fixture f;
  TestServer server(f.router());
  HttpConnection c(server.port());
  c.send(request_text("GET", "/api/wait"));
  ASSERT_EQ(f.probe->started.get_future().wait_for(kPatience), std::future_status::ready);
  auto cancelled = f.probe->cancelled_at.get_future();
  c.close();
  // The job waits for the flag alone, so only the client's going can end it.
  ASSERT_EQ(cancelled.wait_for(kPatience), std::future_status::ready) << "the flag was never set";
  // A handler awaiting a cancellable operation has it cancelled, flag set.
  HttpConnection sleeper(server.port());
  sleeper.send(request_text("GET", "/api/sleep"));
  ASSERT_EQ(f.sleep_probe->started.get_future().wait_for(kPatience), std::future_status::ready);
  auto aborted = f.sleep_probe->cancelled_at.get_future();
  sleeper.close();
  ASSERT_EQ(aborted.wait_for(kPatience), std::future_status::ready)
      << "the handler was not cancelled";
  // The server goes on serving.
  EXPECT_EQ(exchange(server.port(), request_text("GET", "/api/json")).status, 200);
}

TEST(HttpServer, MalformedAndOversizedRequests) {
  Fixture f;
  TestServer server(f.router());
  {
    HttpConnection c(server.port());
    c.send("GET /api/json HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(70 * 1024, 'a') +
           "\r\n\r\n");
    EXPECT_EQ(c.read_reply().status, 431);
    EXPECT_TRUE(c.closed_by_server(5s));
  }
  {
    HttpConnection c(server.port());
    c.send("GET /api/json HTTP/1.1\r\nHost localhost\r\n\r\n");
    EXPECT_EQ(c.read_reply().status, 400);
    EXPECT_TRUE(c.closed_by_server(5s));
  }
}

TEST(HttpServer, GracefulStopClosesIdleAndFinishesBusyConnections) {
  Fixture f;
  TestServer server(f.router());
  HttpConnection idle(server.port());
  idle.send(request_text("GET", "/api/json"));
  EXPECT_EQ(idle.read_reply().status, 200);

  HttpConnection busy(server.port());
  busy.send(request_text("GET", "/api/slow"));
  ASSERT_EQ(f.slow_started->get_future().wait_for(5s), std::future_status::ready);

  HttpConnection upgraded(server.port());
  upgraded.send(request_text("GET", "/ws", {"Upgrade: echo", "Connection: Upgrade"}));
  EXPECT_EQ(upgraded.read_reply(true).status, 101);

  server.trigger_shutdown();
  EXPECT_TRUE(idle.closed_by_server(5s)) << "the idle connection stayed open";
  EXPECT_FALSE(server.wait_stopped(200ms)) << "serving ended while a request was running";

  f.slow_release.set_value();
  auto r = busy.read_reply();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_TRUE(busy.closed_by_server(5s));
  // The upgraded connection is not waited for, and still works.
  EXPECT_TRUE(server.wait_stopped(5s));
  upgraded.send("still here");
  char buf[16] = {};
  ASSERT_EQ(::recv(upgraded.fd(), buf, 10, MSG_WAITALL), 10);
  EXPECT_EQ(std::string(buf, 10), "still here");
}

}  // namespace
}  // namespace qm::testing

namespace qm::testing {
namespace {

TEST(HttpServer, HalfClosedClientsGetTheirReplies) {
  Fixture f;
  TestServer server(f.router());
  // A reply made at once is written to a client that shut its sending side.
  for (int i = 0; i < 20; ++i) {
    HttpConnection c(server.port());
    c.send(request_text("GET", "/api/json"));
    c.shutdown_send();
    auto r = c.read_reply();
    EXPECT_EQ(r.status, 200) << "request " << i;
    EXPECT_EQ(r.body, R"({"n":1,"ok":true})");
    EXPECT_TRUE(c.closed_by_server(kPatience));
  }
  // A handler still waiting when the end of input is seen is cancelled; what
  // it answers then is still written.
  HttpConnection c(server.port());
  c.send(request_text("GET", "/api/wait"));
  ASSERT_EQ(f.probe->started.get_future().wait_for(kPatience), std::future_status::ready);
  c.shutdown_send();
  auto r = c.read_reply();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"waited":true})");
  EXPECT_EQ(f.probe->cancelled_at.get_future().wait_for(0s), std::future_status::ready);
}

TEST(HttpServer, GracefulStopClosesConnectionsStillSendingARequest) {
  Fixture f;
  TestServer server(f.router());
  HttpConnection mid_header(server.port());
  mid_header.send("GET /api/json HTTP/1.1\r\nHost: loc");
  HttpConnection mid_body(server.port());
  mid_body.send(
      "POST /api/pad HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Content-Length: 100\r\n\r\n{\"pad\":");
  ASSERT_TRUE(eventually([&] { return server.server().open_connections() == 2; }));
  server.trigger_shutdown();
  // Well within the 30 s a header has, and the 4 s of the forced exit.
  EXPECT_TRUE(mid_header.closed_by_server(3s)) << "a stop waited for a header";
  EXPECT_TRUE(mid_body.closed_by_server(3s)) << "a stop waited for a body";
  EXPECT_TRUE(server.wait_stopped(3s));
}

// At the cap a new connection is served at once: the connection idle the
// longest (here one that never sent a byte) is closed to make room, and the
// others keep working.
TEST(HttpServer, AtTheConnectionCapTheLongestIdleConnectionMakesRoom) {
  LogCapture log;
  Fixture f;
  http::ServerLimits limits;
  limits.max_connections = 2;
  TestServer server(f.router(), {}, nullptr, limits);
  HttpConnection silent(server.port());
  ASSERT_TRUE(eventually([&] { return server.server().open_connections() == 1; }));
  HttpConnection kept(server.port());
  kept.send(request_text("GET", "/api/json"));
  EXPECT_EQ(kept.read_reply().status, 200);
  ASSERT_EQ(server.server().open_connections(), 2u);

  HttpConnection fresh(server.port());
  fresh.send(request_text("GET", "/api/json"));
  EXPECT_EQ(fresh.read_reply().status, 200);
  EXPECT_TRUE(silent.closed_by_server(kPatience));
  kept.send(request_text("GET", "/api/json"));
  EXPECT_EQ(kept.read_reply().status, 200) << "a connection idle for less time was closed";
  fresh.send(request_text("GET", "/api/json"));
  EXPECT_EQ(fresh.read_reply().status, 200);
  EXPECT_LE(server.server().open_connections(), 2u);
  EXPECT_NE(log.text().find("connection limit reached; the longest-idle connections make room "
                            "for new ones limit=2"),
            std::string::npos);
}

// With every connection busy nothing can be shed: the new one waits (the system's
// backlog holds it) until one goes idle, which then makes room.
TEST(HttpServer, AtTheConnectionCapWithNoneIdleANewConnectionWaitsForOneToGoIdle) {
  LogCapture log;
  Fixture f;
  http::ServerLimits limits;
  limits.max_connections = 1;
  TestServer server(f.router(), {}, nullptr, limits);
  HttpConnection busy(server.port());
  busy.send(request_text("GET", "/api/slow"));
  ASSERT_EQ(f.slow_started->get_future().wait_for(kPatience), std::future_status::ready);
  HttpConnection waiting(server.port());
  waiting.send(request_text("GET", "/api/json"));
  ASSERT_TRUE(eventually([&] {
    return log.so_far().find(
               "connection limit reached and none is idle; new connections wait "
               "until one closes or goes idle limit=1") != std::string::npos;
  }));
  EXPECT_EQ(server.server().open_connections(), 1u);
  f.slow_release.set_value();
  EXPECT_EQ(busy.read_reply().status, 200);
  EXPECT_EQ(waiting.read_reply().status, 200);
  EXPECT_TRUE(busy.closed_by_server(kPatience)) << "the idle one was not shed";
}

// At the cap, requests still arriving long after their first byte (a header
// or a body sent a byte at a time) make room as idle connections do once their
// grace has passed, the fewest bytes per second first; a request within its
// grace, or a connection just made, is left alone, and a newcomer then waits
// until the first request passes its grace.
// The clock moves only when the test says; a sweep notices a grace that ended.
TEST(HttpServer, AtTheConnectionCapRequestsArrivingTooSlowlyMakeRoom) {
  LogCapture log;
  Fixture f;
  ManualClock clock;
  http::ServerLimits base;
  base.max_connections = 3;
  base.request_grace = 1s;
  TestServer server(f.router(), {}, nullptr, clock.limits(base));
  const auto receiving = [&](std::size_t open) {
    return eventually([&] {
      return server.server().open_connections() == open && server.server().idle_connections() == 0;
    });
  };
  const std::string close_after = request_text("GET", "/api/json", {"Connection: close"});
  const std::string body_head =
      "POST /api/pad HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Content-Length: 12\r\n\r\n";

  HttpConnection header_drip(server.port());
  header_drip.send("G");
  HttpConnection body_drip(server.port());
  body_drip.send(body_head + "{");
  ASSERT_TRUE(receiving(2));
  clock.advance(2s);
  // Just connected, its request not sent yet: idle for less than the grace.
  HttpConnection young(server.port());
  ASSERT_TRUE(eventually([&] {
    return server.server().open_connections() == 3 && server.server().idle_connections() == 1;
  }));

  // Both drippers are past their grace; the header's one byte in two seconds
  // is the least progress, and goes before the connection just made.
  EXPECT_EQ(exchange(server.port(), close_after).status, 200);
  EXPECT_TRUE(header_drip.closed_by_server(kPatience)) << "the slowest request was not shed";
  young.send("GET /api/json HTTP/1.1\r\nHo");
  ASSERT_TRUE(receiving(2));
  HttpConnection young_body(server.port());
  young_body.send(body_head + "{");
  ASSERT_TRUE(receiving(3));
  EXPECT_EQ(exchange(server.port(), close_after).status, 200);
  EXPECT_TRUE(body_drip.closed_by_server(kPatience)) << "a body past its grace was not shed";

  // Only requests within their grace now: a newcomer waits for the first to pass it.
  ASSERT_TRUE(receiving(2));
  HttpConnection young_header(server.port());
  young_header.send("G");
  ASSERT_TRUE(receiving(3));
  HttpConnection newcomer(server.port());
  newcomer.send(close_after);
  ASSERT_TRUE(eventually([&] {
    return log.so_far().find("connection limit reached and none is idle") != std::string::npos;
  }));
  EXPECT_EQ(server.server().open_connections(), 3u);
  clock.advance(1s);
  server.server().sweep();
  EXPECT_EQ(newcomer.read_reply().status, 200);
  EXPECT_TRUE(young_header.closed_by_server(kPatience));

  // The requests that were not shed complete.
  young.send("st: localhost\r\n\r\n");
  EXPECT_EQ(young.read_reply().status, 200);
  young_body.send("\"pad\":\"xy\"}");
  const HttpReply padded = young_body.read_reply();
  EXPECT_EQ(padded.status, 200);
  EXPECT_EQ(padded.body, R"({"len":2})");
}

// Upgraded connections have their own cap: beyond it an upgrade is refused
// with 503, ordinary requests go on, and a place comes back when its owner
// lets the connection go.
// At the cap, a connection's arrival makes room by closing the longest-idle
// one; a readiness of the listener that brings no connection must close
// nothing. Each connection here comes alone, right after the one before it
// closed, so at a cap of one a wake-up without a waiting connection would shed
// the connection just accepted before its request is read: every request must
// still get its reply.
TEST(HttpServer, AtTheCapOnlyAWaitingConnectionMakesRoom) {
  Fixture f;
  http::ServerLimits limits;
  limits.max_connections = 1;
  TestServer server(f.router(), {}, nullptr, limits);
  const std::string request = request_text("GET", "/api/json");
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    HttpConnection client(server.port());
    client.send(request);
    std::optional<HttpReply> reply;
    try {
      reply = client.read_reply();
    } catch (const std::exception& e) {
      FAIL() << "closed without a reply: " << e.what();
    }
    ASSERT_EQ(reply->status, 200);
  }
}

TEST(HttpServer, UpgradedConnectionsCountAgainstACapOfTheirOwn) {
  LogCapture log;
  Fixture f;
  http::ServerLimits limits;
  limits.max_connections = 1;
  limits.max_upgraded = 2;
  TestServer server(f.router(), {}, nullptr, limits);
  const std::string upgrade = request_text("GET", "/ws", {"Connection: Upgrade", "Upgrade: echo"});
  std::vector<std::unique_ptr<HttpConnection>> upgraded;
  for (int i = 0; i < 2; ++i) {
    upgraded.push_back(std::make_unique<HttpConnection>(server.port()));
    upgraded.back()->send(upgrade);
    EXPECT_EQ(upgraded.back()->read_reply(true).status, 101);
  }
  EXPECT_EQ(server.server().open_upgraded(), 2u);
  EXPECT_EQ(server.server().open_connections(), 0u) << "upgraded ones count apart";

  HttpConnection refused(server.port());
  refused.send(upgrade);
  const auto reply = refused.read_reply();
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, "Too many open WebSocket connections");
  EXPECT_TRUE(refused.closed_by_server(kPatience));
  EXPECT_EQ(exchange(server.port(), request_text("GET", "/api/json")).status, 200);

  upgraded.front()->close();
  upgraded.erase(upgraded.begin());
  ASSERT_TRUE(eventually([&] { return server.server().open_upgraded() == 1; }));
  HttpConnection again(server.port());
  again.send(upgrade);
  EXPECT_EQ(again.read_reply(true).status, 101);
  EXPECT_NE(log.text().find("upgraded connection limit reached; refusing an upgrade limit=2"),
            std::string::npos);
}

}  // namespace
}  // namespace qm::testing

namespace qm::testing {
namespace {

// The server's end of the connection whose client end is `client`: the socket
// of this process whose own address is the client's peer and whose peer is
// the client.
int accepted_end_of(int client) {
  sockaddr_storage mine{}, theirs{};
  socklen_t mine_len = sizeof mine, theirs_len = sizeof theirs;
  if (::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 ||
      ::getpeername(client, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0) {
    return -1;
  }
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (fd == client || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      continue;
    }
    if (local_len == theirs_len && peer_len == mine_len &&
        std::memcmp(&local, &theirs, local_len) == 0 && std::memcmp(&peer, &mine, peer_len) == 0) {
      return fd;
    }
  }
  return -1;
}

int queued(int fd, unsigned long request) {
  int n = 0;
  return ::ioctl(fd, request, &n) == 0 ? n : -1;
}

// While a handler runs, the bytes a client pipelines behind its request are
// read and kept for the next request up to a cap (a mebibyte); past it the
// socket is left unread until the reply is written, so the client's sends
// stall in the kernel instead of the server's memory growing. Then the
// pipelined requests are answered in order.
//
// The server runs on an io_context that only this thread runs, so whether it
// still reads is decided without waiting: bytes that sit in its socket across
// a poll of the io_context are bytes it does not read. Small socket buffers
// keep what the kernels hold well below what is pipelined.
TEST(HttpServer, PipelinedBytesPastTheCapWaitForTheReply) {
  constexpr std::size_t kCap = 1 << 20;
  constexpr std::size_t kLargestRead = 64 * 1024;
  constexpr int kSocketBuffer = 64 * 1024;
  asio::io_context io;
  asio::steady_timer hold(io, asio::steady_timer::time_point::max());
  asio::steady_timer stop(io, asio::steady_timer::time_point::max());
  bool holding = false;
  http::Router router;
  router.api(beast_http::verb::get, "/hold", [&](RequestContext&) -> asio::awaitable<HttpResponse> {
    holding = true;
    co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return http::json_value_response(nlohmann::json{{"held", true}});
  });
  router.api(beast_http::verb::post, "/pad", pad_length);
  router.api(beast_http::verb::get, "/json", small_json);
  auto service = std::make_shared<http::Service>(std::move(router), std::vector<std::string>{});
  ManualClock clock;
  http::HttpServer server(service, clock.limits());

  asio::ip::tcp::acceptor acceptor(io);
  const asio::ip::tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(local.protocol());
  // Set before listening, so that accepted sockets have it and do not grow it.
  acceptor.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer));
  acceptor.bind(local);
  acceptor.listen();
  std::promise<void> served;
  auto wait_for_stop = [](asio::steady_timer& t) -> asio::awaitable<void> {
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  auto serving = server.serve(acceptor, wait_for_stop(stop));
  asio::co_spawn(io, std::move(serving), [&](std::exception_ptr) { served.set_value(); });
  const auto poll_until = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io.run_one_for(10ms);
    }
    return true;
  };

  HttpConnection client(acceptor.local_endpoint().port());
  ::setsockopt(client.fd(), SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  client.send(request_text("GET", "/api/hold"));
  ASSERT_TRUE(poll_until([&] { return holding; }));
  const int accepted = accepted_end_of(client.fd());
  ASSERT_GE(accepted, 0);
  // The sweep gives the running handler its watch, which reads what comes next.
  server.sweep();
  io.poll();

  // Well past the cap and what both kernels hold: a body near the route's
  // limit, then a request that shows the body ended where it said.
  const std::string json = "Content-Type: application/json";
  const std::string pipelined = request_text("POST", "/api/pad", {json}, padded_json(1900 * 1024)) +
                                request_text("GET", "/api/json");
  std::size_t written = 0;
  bool stalled = false;
  std::size_t taken_at_most = 0;
  std::size_t taken_at_least = 0;
  ASSERT_TRUE(poll_until([&] {
    const ssize_t n = ::send(client.fd(), pipelined.data() + written, pipelined.size() - written,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) written += static_cast<std::size_t>(n);
    io.poll();
    const int waiting = queued(accepted, FIONREAD);
    if (waiting > 0) {
      // Bytes in the server's socket now: a server that reads takes them at its
      // next poll.
      io.poll();
      io.poll();
      if (queued(accepted, FIONREAD) == waiting) {
        stalled = true;
        // What the server took lies between what the client sent and what
        // was acknowledged, less what waits in the server's socket (a
        // segment past a full window may be in neither).
        const auto in_server = static_cast<std::size_t>(waiting);
        taken_at_most =
            written - static_cast<std::size_t>(queued(client.fd(), SIOCOUTQNSD)) - in_server;
        taken_at_least =
            written - static_cast<std::size_t>(queued(client.fd(), SIOCOUTQ)) - in_server;
        return true;
      }
    }
    // Everything sent and taken: a server that never stopped reading.
    return written == pipelined.size() && waiting == 0 && queued(client.fd(), SIOCOUTQ) == 0;
  }));
  ASSERT_TRUE(stalled) << "the server read all " << written
                       << " bytes pipelined behind a running handler";
  EXPECT_GE(taken_at_most, kCap) << "the server stopped reading before the cap";
  EXPECT_LT(taken_at_least, kCap + kLargestRead) << "the server read past the cap";
  EXPECT_LT(written, pipelined.size());

  // The reply goes out; then the rest is read and every request answered in order.
  hold.cancel();
  std::thread runner([&] { io.run(); });
  client.send(std::string_view(pipelined).substr(written));
  const HttpReply held = client.read_reply();
  EXPECT_EQ(held.status, 200);
  EXPECT_EQ(held.body, R"({"held":true})");
  const HttpReply padded = client.read_reply();
  EXPECT_EQ(padded.status, 200);
  EXPECT_EQ(padded.body, R"({"len":1945590})");
  EXPECT_EQ(client.read_reply().body, R"({"n":1,"ok":true})");
  asio::post(io, [&] { stop.cancel(); });
  EXPECT_EQ(served.get_future().wait_for(kPatience), std::future_status::ready);
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace qm::testing

// The frame's time limits, one per phase of a connection, driven by a clock the
// test moves: a real server on 127.0.0.1 whose deadlines are checked only when
// the test sweeps. A sweep posts its decision to the connection before the test
// sends anything more, so bytes sent after a sweep show what the sweep left open.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <string>

#include "http/json_body.h"
#include "http/responses.h"
#include "http/test_handlers.h"
#include "http/test_server.h"
#include "runtime/blocking.h"
#include "support/wait.h"

namespace qm::testing {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using http::HttpResponse;
using http::RequestContext;
using namespace std::chrono_literals;

// Far more than the socket buffers of both ends hold.
constexpr std::size_t kBigReply = 32u << 20;

asio::awaitable<HttpResponse> big(RequestContext&) {
  co_return http::text_response(beast_http::status::ok, std::string(kBigReply, 'b'));
}

// Limits far apart, so that a test shows which one a phase uses.
http::ServerLimits limits(ManualClock& clock) {
  http::ServerLimits l;
  l.idle = 60s;
  l.header = 30s;
  l.body_progress = 20s;
  l.write_progress = 10s;
  return clock.limits(l);
}

class Deadlines : public ::testing::Test {
 protected:
  Deadlines() : server_(routes(), {}, nullptr, limits(clock_)) {}

  http::Router routes() {
    http::Router r;
    r.api(beast_http::verb::get, "/json", ok_json);
    r.api(beast_http::verb::post, "/pad", pad_length);
    r.api(beast_http::verb::get, "/big", big);
    r.api(beast_http::verb::get, "/slow",
          [s = slow_started_, f = slow_released_](RequestContext& ctx) { return slow(s, f, ctx); });
    r.route(beast_http::verb::get, "/ws", [](RequestContext& ctx) -> asio::awaitable<HttpResponse> {
      ctx.upgrade(echo_upgraded);
      return ok_json(ctx);
    });
    return r;
  }

  // Waits until the only open connection has entered a phase whose deadline is
  // `limit` from the clock's present reading.
  void expect_deadline_in(std::chrono::milliseconds limit) {
    const auto expected = clock_.now() + limit;
    EXPECT_TRUE(eventually([&] { return server_.server().earliest_deadline() == expected; }))
        << "no connection waits with a deadline " << limit.count() << " ms away";
  }

  // Moves the clock on by `by` and sweeps.
  void pass(std::chrono::milliseconds by) {
    clock_.advance(by);
    server_.server().sweep();
  }

  ManualClock clock_;
  std::shared_ptr<std::promise<void>> slow_started_ = std::make_shared<std::promise<void>>();
  std::promise<void> slow_release_;
  std::shared_future<void> slow_released_ = slow_release_.get_future().share();
  TestServer server_;
};

TEST_F(Deadlines, WaitingForARequestEndsAfterTheIdleTime) {
  // A new connection that says nothing.
  HttpConnection quiet(server_.port());
  expect_deadline_in(60s);
  pass(59s);
  quiet.send(request_text("GET", "/api/json"));
  EXPECT_EQ(quiet.read_reply().status, 200) << "closed before its idle time was up";
  // Kept alive after its reply: the same time again, from the reply on.
  expect_deadline_in(60s);
  pass(60s);
  EXPECT_TRUE(quiet.closed_by_server(kPatience)) << "an idle connection outlived its time";
  EXPECT_TRUE(eventually([&] { return server_.server().open_connections() == 0; }));
}

TEST_F(Deadlines, AHeaderHasItsOwnTimeFromItsFirstByte) {
  HttpConnection slow_header(server_.port());
  slow_header.send("GET /api/json HTTP/1.1\r\n");
  expect_deadline_in(30s);
  pass(29s);
  slow_header.send("Host: localhost\r\n\r\n");
  EXPECT_EQ(slow_header.read_reply().status, 200);

  HttpConnection stalled(server_.port());
  stalled.send("GET /api/json HTTP/1.1\r\nHost: local");
  expect_deadline_in(30s);
  pass(30s);
  EXPECT_TRUE(stalled.closed_by_server(kPatience)) << "a stalled header was not given up";
}

TEST_F(Deadlines, ABodyHasItsTimeBetweenBytesNotInAll) {
  const std::string body = R"({"pad":"abcdef"})";
  const std::string head =
      "POST /api/pad HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  HttpConnection trickle(server_.port());
  trickle.send(head + body.substr(0, 4));
  expect_deadline_in(20s);
  // Each piece comes within the body's time; all of them take far longer.
  for (std::size_t at = 4; at < body.size(); at += 4) {
    pass(19s);
    trickle.send(body.substr(at, 4));
    if (at + 4 < body.size()) expect_deadline_in(20s);
  }
  auto r = trickle.read_reply();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"len":6})");

  HttpConnection stalled(server_.port());
  stalled.send(head + body.substr(0, 4));
  expect_deadline_in(20s);
  pass(20s);
  EXPECT_TRUE(stalled.closed_by_server(kPatience)) << "a stalled body was not given up";
}

TEST_F(Deadlines, AReplyThatIsNotReadIsGivenUpAfterTheWriteTime) {
  {
    // Read late, but within the time: the whole reply arrives.
    HttpConnection late(server_.port());
    late.send(request_text("GET", "/api/big"));
    expect_deadline_in(10s);
    pass(9s);
    auto r = late.read_reply();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), kBigReply);
  }
  HttpConnection never(server_.port());
  never.send(request_text("GET", "/api/big"));
  expect_deadline_in(10s);
  pass(10s);
  EXPECT_TRUE(eventually([&] { return server_.server().open_connections() == 0; }))
      << "a reply nobody reads held its connection";
}

TEST_F(Deadlines, RunningHandlersAndUpgradedConnectionsHaveNoTimeLimit) {
  HttpConnection waiting(server_.port());
  waiting.send(request_text("GET", "/api/slow"));
  ASSERT_EQ(slow_started_->get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(server_.server().earliest_deadline(), std::nullopt);

  HttpConnection upgraded(server_.port());
  upgraded.send(request_text("GET", "/ws", {"Upgrade: echo", "Connection: Upgrade"}));
  EXPECT_EQ(upgraded.read_reply(true).status, 101);

  pass(24h);
  slow_release_.set_value();
  EXPECT_EQ(waiting.read_reply().status, 200);
  upgraded.send("still here");
  char buf[16] = {};
  ASSERT_EQ(::recv(upgraded.fd(), buf, 10, MSG_WAITALL), 10);
  EXPECT_EQ(std::string(buf, 10), "still here");
}

}  // namespace
}  // namespace qm::testing

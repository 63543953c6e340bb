// The live-update socket against its limits, over real sockets on 127.0.0.1
// with the real router and AppState: a page that vanished without a word is
// found by a ping it never answers, a live page is never timed out, and the
// sockets count against a cap of their own while health is still answered.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/api_server.h"
#include "api/routes.h"
#include "api/ws/ws_event.h"
#include "api/ws/ws_session.h"
#include "http/test_server.h"
#include "support/ws_client.h"

namespace qm::api {
namespace {

using namespace std::chrono_literals;
using events::ChangeEvent;
using testing::eventually;
using testing::kPatience;
using testing::RawWsFrames;
using testing::WsClient;

// Sets the ping's silence for the connections a test opens, and puts it back.
struct PingAfter {
  explicit PingAfter(std::chrono::milliseconds silence) { ws::set_ping_after(silence); }
  ~PingAfter() { ws::set_ping_after(30s); }
};

struct LimitedServer {
  explicit LimitedServer(std::chrono::milliseconds ping_after, http::ServerLimits limits = {})
      : ping(ping_after), server(router(f.state()), {}, nullptr, limits) {}
  ~LimitedServer() {
    EXPECT_TRUE(eventually([&] { return receivers() == 0; })) << "a session outlived its page";
  }
  // The pages' receivers: the fixture's own one aside.
  std::size_t receivers() { return f.state()->events.receiver_count() - 1; }
  std::size_t sockets() { return server.server().open_upgraded(); }

  PingAfter ping;
  testing::ApiServer f;
  testing::TestServer server;
};

// A peer that completed the handshake and then went silent (it reads, but
// answers nothing, as a vanished machine would not): pinged, then closed, and
// its place and receiver are given back.
TEST(WsLimits, APeerThatNeverAnswersAPingIsClosed) {
  LimitedServer s(50ms);
  RawWsFrames dead(s.server.port());
  ASSERT_EQ(dead.read_handshake_reply().rfind("HTTP/1.1 101 ", 0), 0u);
  auto frame = dead.read_frame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->opcode, 9) << "a ping";
  EXPECT_TRUE(eventually([&] { return s.sockets() == 0 && s.receivers() == 0; }));
}

// A page that answers (as every browser does) stays connected through many
// pings and still gets its events.
TEST(WsLimits, APageThatAnswersIsNeverTimedOut) {
  LimitedServer s(50ms);
  WsClient page(s.server.port());
  ASSERT_TRUE(page.connected());
  // Each read answers the pings that came meanwhile.
  ASSERT_TRUE(eventually([&] {
    (void)page.next(20ms);
    return page.pings() >= 4;
  }));
  s.f.state()->events.send(ChangeEvent::Indexed{"demo", 1, 10, 5, false});
  auto message = page.next();
  ASSERT_TRUE(message.has_value()) << "the page was let go";
  EXPECT_EQ(message->payload, ws::encode_event(ChangeEvent::Indexed{"demo", 1, 10, 5, false}));
  EXPECT_EQ(s.sockets(), 1u);
}

// More pages than places: the extra ones are refused with 503, health is
// answered throughout, and a place comes back when a page leaves.
TEST(WsLimits, SocketsBeyondTheirCapAreRefusedAndHealthStillAnswers) {
  http::ServerLimits limits;
  limits.max_connections = 2;
  limits.max_upgraded = 3;
  LimitedServer s(30s, limits);
  std::vector<std::unique_ptr<WsClient>> pages;
  for (int i = 0; i < 3; ++i) {
    pages.push_back(std::make_unique<WsClient>(s.server.port()));
    ASSERT_TRUE(pages.back()->connected()) << i;
  }
  WsClient refused(s.server.port());
  EXPECT_FALSE(refused.connected());
  EXPECT_EQ(refused.handshake_status(), 503);
  for (int i = 0; i < 3; ++i) {
    const auto health =
        testing::exchange(s.server.port(), testing::request_text("GET", "/api/health"));
    EXPECT_EQ(health.status, 200) << health.body;
  }
  EXPECT_EQ(s.sockets(), 3u);

  ASSERT_TRUE(pages.front()->close());
  pages.erase(pages.begin());
  ASSERT_TRUE(eventually([&] { return s.sockets() == 2; }));
  WsClient again(s.server.port());
  EXPECT_TRUE(again.connected());
}

}  // namespace
}  // namespace qm::api

// GET /ws over real sockets: the server's router on a real AppState, served
// on 127.0.0.1, with real WebSocket clients (and a bare one where the frames
// themselves matter); the refusals against the real server binary.
#include "api/ws/ws_session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/api_server.h"
#include "api/routes.h"
#include "api/ws/ws_event.h"
#include "http/test_server.h"
#include "support/server_process.h"
#include "support/ws_client.h"

namespace qm::api {
namespace {

using namespace std::chrono_literals;
using events::ChangeEvent;
using testing::WsClient;

struct EventServer {
  EventServer() : server(router(f.state())) {}
  // The pages of a test are gone by now; their sessions end, and so drop
  // their receivers, before the server's runtime goes (a receiver waiting in
  // the channel must not outlive the loop it would wake).
  ~EventServer() {
    EXPECT_TRUE(testing::eventually([&] { return receivers() == 0; }))
        << "a session outlived its page";
  }
  const events::Sender& events() { return f.state()->events; }
  // The pages' receivers: the fixture's own one aside.
  std::size_t receivers() { return f.state()->events.receiver_count() - 1; }

  testing::ApiServer f;
  testing::TestServer server;
};

ChangeEvent indexed(std::int64_t generation) {
  return ChangeEvent::Indexed{"demo", generation, 10, 5, false};
}

// A "changed" event of about `bytes` bytes, numbered in its ref name.
ChangeEvent big_changed(int number, std::size_t bytes) {
  return ChangeEvent::Changed{
      "demo", {"refs/heads/" + std::to_string(number) + "-" + std::string(bytes, 'x')}};
}

ChangeEvent sections_of_about(std::size_t bytes) {
  events::SectionsState state;
  state.revision = 3;
  state.sections.push_back({"s1", "Review", "custom", 0});
  state.sections.push_back({"archive", "Archive", "archive", 1});
  for (int i = 0; state.memberships.size() * 30 < bytes; ++i) {
    state.memberships.emplace("feature/branch-number-" + std::to_string(i), "s1");
  }
  return ChangeEvent::BranchSectionsChanged{"demo", state};
}

std::string text_of(const ChangeEvent& e) { return ws::encode_event(e); }

// "Nothing else arrives", shown without waiting a fixed time: a marker event
// sent now must be the next message, since anything sent wrongly before it
// would reach the page first.
ChangeEvent marker(int n) { return ChangeEvent::Indexed{"marker", n, 0, 0, false}; }

void expect_marker_next(WsClient& client, const ChangeEvent& sent) {
  auto m = client.next();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->payload, text_of(sent));
}

TEST(WsEndpoint, AnswersTheHandshakeThenStaysSilentThenSendsOneTextFramePerEvent) {
  EventServer s;
  WsClient client(s.server.port());
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.handshake_status(), 101);
  testing::RawWsFrames raw(s.server.port());
  const std::string reply = raw.read_handshake_reply();
  EXPECT_EQ(reply.rfind("HTTP/1.1 101 ", 0), 0u) << reply;
  EXPECT_NE(reply.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << reply;
  ASSERT_EQ(s.receivers(), 2u);

  // Nothing on connect, no ping: the first frame either reads is the event
  // sent now.
  s.events().send(ChangeEvent::Changed{"demo", {"HEAD", "refs/heads/main"}});
  const std::string want = R"({"type":"changed","slug":"demo","refs":["HEAD","refs/heads/main"]})";
  auto frame = raw.read_frame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_TRUE(frame->fin);
  EXPECT_EQ(frame->opcode, 1) << "a text frame";
  EXPECT_EQ(frame->payload, want);
  auto message = client.next();
  ASSERT_TRUE(message.has_value());
  EXPECT_TRUE(message->text);
  EXPECT_EQ(message->payload, want);
  EXPECT_EQ(client.pongs(), 0);

  // Exactly one frame: the next one is a later marker.
  s.events().send(marker(1));
  frame = raw.read_frame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->payload, text_of(marker(1))) << "exactly one frame";
  expect_marker_next(client, marker(1));
}

// The subscription is made before the handshake's answer: an event sent while
// the answer is on its way still arrives.
TEST(WsEndpoint, AnEventSentDuringTheHandshakeIsDelivered) {
  EventServer s;
  testing::RawWsFrames raw(s.server.port());
  ASSERT_TRUE(testing::eventually([&] { return s.receivers() == 1; }));
  s.events().send(indexed(1));
  EXPECT_EQ(raw.read_handshake_reply().rfind("HTTP/1.1 101 ", 0), 0u);
  auto frame = raw.read_frame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->payload, text_of(indexed(1)));
}

TEST(WsEndpoint, PagesGetTheSameFramesInOrderFromTheirSubscriptionOn) {
  EventServer s;
  WsClient early(s.server.port());
  ASSERT_TRUE(early.connected());
  s.events().send(indexed(1));  // before `late` exists
  auto first = early.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->payload, text_of(indexed(1)));

  WsClient late(s.server.port());
  ASSERT_TRUE(late.connected());
  testing::RawWsFrames raw(s.server.port());
  ASSERT_EQ(raw.read_handshake_reply().rfind("HTTP/1.1 101 ", 0), 0u);
  const ChangeEvent sections = sections_of_about(20 * 1024);
  const std::vector<ChangeEvent> sent = {indexed(2), sections, ChangeEvent::ReposChanged{},
                                         indexed(3)};
  ASSERT_GT(text_of(sections).size(), 20u * 1024);
  for (const auto& e : sent) s.events().send(e);

  s.events().send(marker(1));
  for (auto* client : {&early, &late}) {
    for (const auto& e : sent) {
      auto m = client->next();
      ASSERT_TRUE(m.has_value());
      EXPECT_TRUE(m->text);
      EXPECT_EQ(m->payload, text_of(e));
    }
    // Not the event sent before `late` connected, nor anything else.
    expect_marker_next(*client, marker(1));
  }
  // On the wire each event, the 20 KiB one too, is a single final frame.
  for (const auto& e : sent) {
    auto f = raw.read_frame();
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(f->fin);
    EXPECT_EQ(f->opcode, 1);
    EXPECT_EQ(f->payload, text_of(e));
  }
  auto f = raw.read_frame();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->payload, text_of(marker(1)));
}

// The system's autotuned send buffer limit: what the server may buffer towards
// a page that does not read.
std::size_t send_buffer_limit() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t min = 0, def = 0, max = 0;
  if (in >> min >> def >> max) return max;
  return 16u << 20;
}

// A page that stops reading makes only its own receiver lag. The large events
// are more than the system can buffer between server and page (the server's
// send buffer at its largest, the page's small receive buffer, and some), so
// the server's write to that page is blocked before the numbered ones come,
// however fast it ran. The other pages read all the while.
TEST(WsEndpoint, APageThatStopsReadingGetsOneResyncAndTheLastEventsWhileOthersGetAll) {
  EventServer s;
  WsClient stalled(s.server.port(), {.receive_buffer = 4096});
  WsClient reader_a(s.server.port());
  WsClient reader_b(s.server.port());
  ASSERT_TRUE(stalled.connected() && reader_a.connected() && reader_b.connected());

  constexpr std::size_t kBig = 256 * 1024;
  const std::size_t buffered_at_most =
      send_buffer_limit() + static_cast<std::size_t>(stalled.receive_buffer()) + (1u << 20);
  const int big_count = static_cast<int>(buffered_at_most / kBig) + 4;
  ASSERT_LT(big_count, 200) << "the large events alone must fit in the channel";

  auto expect_next = [](WsClient& c, const std::string& want) {
    auto m = c.next();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->payload.size(), want.size());
    EXPECT_TRUE(m->payload == want) << m->payload.substr(0, 80);
  };
  for (int i = 1; i <= big_count; ++i) {
    s.events().send(big_changed(i, kBig));
    expect_next(reader_a, text_of(big_changed(i, kBig)));
    expect_next(reader_b, text_of(big_changed(i, kBig)));
  }
  for (int i = 1; i <= 300; ++i) {
    s.events().send(indexed(i));
    // The readers keep up in steps well inside the channel's 256 slots.
    if (i % 50 == 0) {
      for (int j = i - 49; j <= i; ++j) {
        expect_next(reader_a, text_of(indexed(j)));
        expect_next(reader_b, text_of(indexed(j)));
      }
    }
  }

  // The stalled page reads again: the large events its write had taken, in
  // order, then one resync, then the last 256 numbered events.
  int earlier = 0;
  std::optional<testing::WsMessage> m;
  for (;;) {
    m = stalled.next();
    ASSERT_TRUE(m.has_value());
    if (m->payload.size() < kBig) break;
    ++earlier;
    EXPECT_TRUE(m->payload == text_of(big_changed(earlier, kBig))) << "large event " << earlier;
  }
  EXPECT_GE(earlier, 1);
  RecordProperty("large_frames_before_the_block", earlier);
  EXPECT_LT(earlier, big_count) << "the write never blocked";
  EXPECT_EQ(m->payload, R"({"type":"resync"})");
  for (int i = 300 - 256 + 1; i <= 300; ++i) {
    auto n = stalled.next();
    ASSERT_TRUE(n.has_value());
    ASSERT_EQ(n->payload, text_of(indexed(i)));
  }
  // One resync only, and nothing more for the readers: a later marker comes
  // next on all three.
  s.events().send(marker(1));
  for (WsClient* page : {&stalled, &reader_a, &reader_b}) expect_marker_next(*page, marker(1));
}

TEST(WsEndpoint, FramesFromThePageGetNothingButThePongAndTheSocketGoesOn) {
  EventServer s;
  WsClient client(s.server.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send_text("hello"));
  ASSERT_TRUE(client.send_binary(std::string("\x00\x01\x02", 3)));
  ASSERT_TRUE(client.send_text(std::string(100 * 1024, 'a')));
  ASSERT_TRUE(client.ping());
  // The pong is answered before the event sent once it came: only the pong
  // comes back before it, and nothing after it but a later marker.
  ASSERT_TRUE(testing::eventually([&] { return client.pongs() > 0 || !client.quiet_for(1ms); }));
  EXPECT_EQ(client.pongs(), 1);
  s.events().send(indexed(9));
  auto m = client.next();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->payload, text_of(indexed(9))) << "only the pong comes back";
  s.events().send(marker(1));
  expect_marker_next(client, marker(1));
  EXPECT_EQ(client.pongs(), 1);
  EXPECT_EQ(s.receivers(), 1u);
}

TEST(WsEndpoint, AClosingOrVanishingPageEndsItsConnection) {
  for (const bool by_close : {true, false}) {
    SCOPED_TRACE(by_close ? "Close" : "reset");
    EventServer s;
    WsClient client(s.server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(s.receivers(), 1u);
    if (by_close) {
      EXPECT_TRUE(client.close()) << "the page's Close is answered with a Close";
    } else {
      client.reset();
    }
    EXPECT_TRUE(testing::eventually([&] { return s.receivers() == 0; }));
    s.events().send(indexed(1));  // nobody left to send to
  }
}

// The refusals of the real server, whose front-end fallback would answer any
// unclaimed GET with index.html.
TEST(WsEndpoint, RefusesWhatIsNotAValidLocalUpgrade) {
  testing::ServerProcess server;
  ASSERT_NE(server.port(), 0) << server.log();
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==";
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"plain GET", testing::request_text("GET", "/ws"), 400},
      {"version 12", testing::request_text("GET", "/ws", {upgrade, "Sec-WebSocket-Version: 12"}),
       426},
      {"foreign origin",
       testing::request_text("GET", "/ws",
                             {upgrade, "Sec-WebSocket-Version: 13", "Origin: http://evil.example"}),
       403},
      {"POST", testing::request_text("POST", "/ws", {}, std::string("{}")), 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = testing::exchange(server.port(), c.request);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body.find("<html"), std::string::npos) << "not the front-end's page";
    if (c.status == 403) {
      EXPECT_EQ(reply.body,
                R"({"detail":"requests from other sites are not accepted","kind":"forbidden"})");
    } else {
      EXPECT_EQ(reply.body.find("\"detail\""), std::string::npos) << "not the error body";
    }
    if (c.status == 426) {
      EXPECT_EQ(reply.header("sec-websocket-version"), "13");
    }
  }
  // The same upgrade from the server's own page is accepted.
  WsClient own(server.port(), {.headers = {{"Origin", "http://localhost:5173"}}});
  EXPECT_TRUE(own.connected());
  EXPECT_EQ(own.handshake_status(), 101);
}

}  // namespace
}  // namespace qm::api

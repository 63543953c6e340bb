// The automation endpoint's socket service on the real main loop, with a
// driver over windows of its own: the port it binds and traces, a port that is
// taken, replies, and connections that never complete a request.
#include "gtk/automation/automation_endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/automation_framing/framing.h"
#include "gtk/glib_executor.h"
#include "tests/support/driver_client.h"
#include "tests/support/held_port.h"
#include "tests/support/run_until.h"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::DriverClient;
using testing::run_until;

struct NoWindows final : automation::DriverWindows {
  std::vector<TabRef> list() const override { return {}; }
  bool isKey(const TabRef&) const override { return false; }
  bool hasWindow(const TabRef&) const override { return false; }
  bool appActive() const override { return false; }
  void bringForward(const TabRef&) override {}
};

constexpr const char* kToken = "run-token";

struct EndpointRig {
  std::shared_ptr<Executor> executor = GlibExecutor::create();
  NoWindows windows;
  automation::Driver driver{executor, windows};
  std::vector<std::string> traced;
  AutomationEndpoint endpoint;

  explicit EndpointRig(std::chrono::nanoseconds idleLimit = 200ms, std::size_t maxReading = 32)
      : endpoint(AutomationEndpoint::Setup{executor, &driver,
                                           [this](std::string_view c, std::string_view m) {
                                             traced.push_back(std::string(c) + "\t" +
                                                              std::string(m));
                                           },
                                           idleLimit, kToken, maxReading}) {
    driver.set("state", [](automation::Call) -> Task<automation::Fields> {
      co_return automation::Fields{{"state", "here"}};
    });
  }

  // Runs the client on a thread of its own while the loop serves it.
  std::optional<std::string> exchange(const std::function<std::optional<std::string>()>& client) {
    std::optional<std::string> out;
    std::atomic<bool> done{false};
    std::thread t([&] {
      out = client();
      done = true;
    });
    run_until([&] { return done.load(); });
    t.join();
    return out;
  }
};

TEST(AutomationEndpoint, PortZeroBindsOneOfTheSystemsOnLoopbackAndAnswers) {
  EndpointRig rig;
  ASSERT_TRUE(rig.endpoint.start(0));
  ASSERT_TRUE(rig.endpoint.port());
  const std::uint16_t port = *rig.endpoint.port();
  EXPECT_NE(port, 0);
  EXPECT_EQ(rig.traced, std::vector<std::string>{"driver\tlistening on " + std::to_string(port)});
  const DriverClient client(port, kToken);
  const auto reply =
      rig.exchange([&] { return client.raw(client.requestBytes(R"({"op":"state"})")); });
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 26\r\n"
            "Connection: close\r\n\r\n{\"ok\":true,\"state\":\"here\"}");

  // Only loopback: the kernel's table of listening sockets names 127.0.0.1.
  std::ifstream table("/proc/net/tcp");
  std::vector<std::string> listening;
  char hexPort[8];
  std::snprintf(hexPort, sizeof hexPort, "%04X", port);
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.ends_with(std::string(":") + hexPort)) listening.push_back(local);
  }
  EXPECT_EQ(listening, std::vector<std::string>{std::string("0100007F:") + hexPort});
}

TEST(AutomationEndpoint, AHeldPortIsTracedAsAFailureAndNothingListens) {
  testing::HeldPort held;
  ASSERT_NE(held.port(), 0);
  EndpointRig rig;
  EXPECT_FALSE(rig.endpoint.start(held.port()));
  EXPECT_FALSE(rig.endpoint.port());
  ASSERT_EQ(rig.traced.size(), 1u);
  EXPECT_TRUE(rig.traced[0].starts_with("driver\tfailed: ")) << rig.traced[0];
}

TEST(AutomationEndpoint, AConnectionThatNeverCompletesARequestIsClosedWithoutAReply) {
  EndpointRig rig;
  ASSERT_TRUE(rig.endpoint.start(0));
  const DriverClient client(*rig.endpoint.port(), kToken);
  // The peer stays, half a request sent: the idle limit ends it.
  std::string half = client.requestBytes("{\"op\":\"x\"}");
  half.resize(half.size() - 8);
  const auto idle = rig.exchange([&] { return client.raw(half, 30s, false); });
  ASSERT_TRUE(idle) << "the connection stayed open";
  EXPECT_EQ(*idle, "");
  // A request that finished in time is not cut by the limit.
  const auto reply = rig.exchange([&] { return client.raw(client.requestBytes(R"({"op":"x"})")); });
  ASSERT_TRUE(reply);
  EXPECT_EQ(testing::replyBody(*reply), R"({"error":"unknown op x","ok":false})");
}

// Anyone on the machine can connect before a token is seen: past the cap the
// oldest unfinished connections make room, and the token-holder gets in.
TEST(AutomationEndpoint, PastItsCapTheOldestUnfinishedConnectionsMakeRoom) {
  EndpointRig rig(60s, 4);
  ASSERT_TRUE(rig.endpoint.start(0));
  const DriverClient client(*rig.endpoint.port(), kToken);
  std::vector<int> idle;
  for (int i = 0; i < 6; ++i) {
    const int fd = client.connected();
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // Closed by the app: the peer reads the end of the stream.
  auto ended = [](int fd) {
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
  };
  ASSERT_TRUE(run_until([&] { return ended(idle[0]) && ended(idle[1]); }));
  for (std::size_t i = 2; i < idle.size(); ++i) EXPECT_FALSE(ended(idle[i])) << i;

  const auto reply =
      rig.exchange([&] { return client.raw(client.requestBytes(R"({"op":"state"})")); });
  ASSERT_TRUE(reply);
  EXPECT_EQ(testing::replyBody(*reply), R"({"ok":true,"state":"here"})");
  EXPECT_TRUE(ended(idle[2])) << "the next oldest made room";
  for (int fd : idle) ::close(fd);
}

// A header block that never ends is dropped at its limit, before any token
// is seen and long before the deadline.
TEST(AutomationEndpoint, AHeaderThatNeverEndsIsDroppedAtItsLimit) {
  EndpointRig rig(60s);
  ASSERT_TRUE(rig.endpoint.start(0));
  const DriverClient client(*rig.endpoint.port(), kToken);
  const std::string endless = "POST / HTTP/1.1\r\nX-Pad: " + std::string(automation::kMaxHeader, 'p');
  const auto dropped = rig.exchange([&] { return client.raw(endless, 30s, false); });
  ASSERT_TRUE(dropped) << "still open";
  EXPECT_EQ(*dropped, "");
}

TEST(AutomationEndpoint, RequestsWithoutTheTokenOrAHostAreClosedWithoutAReply) {
  EndpointRig rig;
  ASSERT_TRUE(rig.endpoint.start(0));
  const std::uint16_t port = *rig.endpoint.port();
  const std::string body = R"({"op":"state"})";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  for (const std::string& bytes : std::vector<std::string>{
           DriverClient(port, "other-token").requestBytes(body),
           DriverClient(port, "").requestBytes(body),
           "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + length + body,
           "POST / HTTP/1.1\r\nAuthorization: Bearer " + std::string(kToken) + "\r\n" + length +
               body,
       }) {
    SCOPED_TRACE(bytes);
    const DriverClient client(port, kToken);
    const auto reply = rig.exchange([&] { return client.raw(bytes); });
    ASSERT_TRUE(reply) << "the connection stayed open";
    EXPECT_EQ(*reply, "");
  }
  EXPECT_EQ(std::count(rig.traced.begin(), rig.traced.end(),
                       "driver\trefused a request without the token"),
            3);
  EXPECT_EQ(std::count(rig.traced.begin(), rig.traced.end(),
                       "driver\trefused a request from a web page"),
            1);
}

}  // namespace
}  // namespace qm::desktop

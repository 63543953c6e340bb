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

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "gtk/glib_executor.h"
#include "tests/support/driver_client.h"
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

struct EndpointRig {
  std::shared_ptr<Executor> executor = GlibExecutor::create();
  NoWindows windows;
  automation::Driver driver{executor, windows};
  std::vector<std::string> traced;
  AutomationEndpoint endpoint{AutomationEndpoint::Setup{
      executor, &driver,
      [this](std::string_view c, std::string_view m) {
        traced.push_back(std::string(c) + "\t" + std::string(m));
      },
      200ms}};

  EndpointRig() {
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
  const DriverClient client(port);
  const auto reply = rig.exchange([&] { return client.raw(client.requestBytes(R"({"op":"state"})")); });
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
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  EndpointRig rig;
  EXPECT_FALSE(rig.endpoint.start(ntohs(addr.sin_port)));
  EXPECT_FALSE(rig.endpoint.port());
  ASSERT_EQ(rig.traced.size(), 1u);
  EXPECT_TRUE(rig.traced[0].starts_with("driver\tfailed: ")) << rig.traced[0];
  ::close(fd);
}

TEST(AutomationEndpoint, AConnectionThatNeverCompletesARequestIsClosedWithoutAReply) {
  EndpointRig rig;
  ASSERT_TRUE(rig.endpoint.start(0));
  const DriverClient client(*rig.endpoint.port());
  // The peer stays, half a request sent: the idle limit ends it.
  const auto idle = rig.exchange(
      [&] { return client.raw("POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\n{", 30s, false); });
  ASSERT_TRUE(idle) << "the connection stayed open";
  EXPECT_EQ(*idle, "");
  // A request that finished in time is not cut by the limit.
  const auto reply = rig.exchange([&] { return client.raw(client.requestBytes(R"({"op":"x"})")); });
  ASSERT_TRUE(reply);
  EXPECT_EQ(testing::replyBody(*reply), R"({"error":"unknown op x","ok":false})");
}

}  // namespace
}  // namespace qm::desktop

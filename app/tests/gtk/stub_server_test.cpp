// The window tests' stub server over plain sockets: it serves the fixture as
// the server does, and stops, restarts on its port, holds and resets.
#include "tests/support/stub_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/wait.h"
#include "tests/gtk/web_rig.h"

namespace qm::desktop {
namespace {

using testing::StubServer;

// Talks to the stub over raw loopback sockets, so its behaviour is checked without a browser in
// between. connectTo() hands an open socket to the caller, who closes it, or gives -1; get()
// builds on it and turns a whole exchange into a string, either the reply or a word for how the
// connection ended. The tests change the stub's state between such exchanges and compare the
// results with its request log.
int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Address and port go into the structure in network byte order, hence htonl and htons.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // The socket is already closed at this point, so a caller that gets -1 has nothing to release.
    return -1;
  }
  return fd;
}

// The whole reply to one GET, or what the connection ended with ("reset", "closed").
std::string get(std::uint16_t port, const std::string& path, bool send = true) {
  const int fd = connectTo(port);
  // Every failure to connect is reported with this one word, whatever the reason.
  if (fd < 0) return "refused";
  // With send off the client connects and stays silent, so whatever ends the connection comes from
  // the server.
  if (send) {
    // The empty line at the end completes the request; without it a server would keep waiting for
    // more headers.
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nUser-Agent: probe/1\r\n\r\n";
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  }
  std::string reply;
  char buffer[4096];
  // Reads until the server closes the connection, since the length of the reply is not parsed. It
  // therefore relies on the stub closing after each answer.
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // A signal that interrupts the wait is no result, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The word replaces anything received so far: a reset in the middle of a reply counts as a
      // reset.
      reply = errno == ECONNRESET ? "reset" : "error";
      break;
    }
    if (n == 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // An orderly end without a single byte reads as "closed", which keeps it apart from a reset.
  return reply.empty() ? "closed" : reply;
}

TEST(StubServer, ServesTheFixtureLikeTheServerAndLogsEachRequest) {
  StubServer stub(testing::fixtureFolder());
  struct Case {
    std::string path;
    std::string starts;
    std::string holds;
  };
  // An unknown route such as /r/x gets the same page as "/", while missing assets and the API,
  // socket and file paths get 404 instead of that page.
  for (const Case& c : std::vector<Case>{{"/", "HTTP/1.1 200", "<div id=\"app\">"},
                                         {"/r/x?y=1", "HTTP/1.1 200", "<div id=\"app\">"},
                                         {"/assets/fixture.js", "HTTP/1.1 200", "text/javascript"},
                                         {"/assets/missing.js", "HTTP/1.1 404", ""},
                                         {"/api/health", "HTTP/1.1 404", ""},
                                         {"/ws", "HTTP/1.1 404", ""},
                                         {"/workstream-files/t/a.html", "HTTP/1.1 404", ""}}) {
    SCOPED_TRACE(c.path);
    const std::string reply = get(stub.port(), c.path);
    EXPECT_TRUE(reply.starts_with(c.starts)) << reply.substr(0, 80);
    EXPECT_NE(reply.find(c.holds), std::string::npos);
  }
  const auto requests = stub.requests();
  // The paths answered with 404 are logged as well, which makes seven.
  ASSERT_EQ(requests.size(), 7u);
  // The log keeps the order of the requests and the query string: entry 1 is the second case.
  EXPECT_EQ(requests[1].path, "/r/x?y=1");
  EXPECT_EQ(requests[1].userAgent, "probe/1");
  stub.reset();
  EXPECT_TRUE(stub.requests().empty());
}

TEST(StubServer, StopsRefusingThenServesAgainOnTheSamePort) {
  StubServer stub(testing::fixtureFolder());
  // Noted before the stop, so the check after the restart compares with the original port.
  const auto port = stub.port();
  stub.stop();
  EXPECT_EQ(get(port, "/"), "refused");
  stub.restart();
  EXPECT_EQ(stub.port(), port);
  EXPECT_TRUE(get(port, "/").starts_with("HTTP/1.1 200"));
}

TEST(StubServer, HeldConnectionsGetNoAnswerAndResetOnesAreReset) {
  StubServer stub(testing::fixtureFolder());
  stub.setMode(StubServer::Mode::reset);
  // No request is sent, so the reset must come from the connection alone.
  EXPECT_EQ(get(stub.port(), "/", false), "reset");
  stub.setMode(StubServer::Mode::hold);
  const int held = connectTo(stub.port());
  ASSERT_GE(held, 0);
  const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_GT(::send(held, request.data(), request.size(), MSG_NOSIGNAL), 0);
  // The connection must be counted as held before the mode changes. Otherwise the stub could pick
  // it up while serving and answer it.
  ASSERT_TRUE(qm::testing::eventually([&] { return stub.heldConnections() == 1; }));
  // Serving again lets the held connection go unanswered: it ends with nothing.
  stub.setMode(StubServer::Mode::serve);
  char byte;
  // Zero is an orderly close and -1 an error; either shows that no byte of an answer came.
  EXPECT_LE(::recv(held, &byte, 1, 0), 0);
  ::close(held);
  // Neither the reset connection nor the held one reached the log, although the held one had sent
  // a full request.
  EXPECT_TRUE(stub.requests().empty());
  EXPECT_TRUE(get(stub.port(), "/").starts_with("HTTP/1.1 200"));
}

}  // namespace
}  // namespace qm::desktop

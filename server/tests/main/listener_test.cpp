#include "main/listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <fstream>

namespace qm::main {
namespace {

// A low soft limit (the default of some systems is 256) is raised towards the
// hard one, so that the HTTP server's connection cap is not a few hundred.
TEST(Listener, RaisesALowDescriptorLimit) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max != RLIM_INFINITY && original.rlim_max <= 256) {
    GTEST_SKIP() << "the hard limit leaves nothing to raise";
  }
  rlimit low = original;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  raise_descriptor_limit();
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  const rlim_t expected =
      original.rlim_max == RLIM_INFINITY ? 65536 : std::min<rlim_t>(original.rlim_max, 65536);
  EXPECT_EQ(raised.rlim_cur, expected);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
}

// Connections that arrive faster than the server accepts them (a thousand
// idle sockets at the connection cap) wait in the listener's backlog. Past it
// the kernel drops their handshakes, and a client dropped so, a health probe
// among them, waits a second for its retransmission. The listening socket's
// own figures (TCP_INFO gives a listener's backlog) say how many can wait.
TEST(Listener, ABurstOfConnectionsFitsTheBacklog) {
  constexpr unsigned kBurst = 1000;
  std::ifstream system_limit("/proc/sys/net/core/somaxconn");
  unsigned somaxconn = 0;
  if (!(system_limit >> somaxconn) || somaxconn < kBurst) {
    GTEST_SKIP() << "the system allows a backlog of " << somaxconn << " at most";
  }
  boost::asio::io_context io;
  auto acceptor = bind_listener(io.get_executor(), BindAddress{"127.0.0.1", 0, false});
  tcp_info info{};
  socklen_t size = sizeof info;
  ASSERT_EQ(::getsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size), 0);
  EXPECT_GE(info.tcpi_sacked, kBurst) << "the backlog of a listening socket";
}

}  // namespace
}  // namespace qm::main

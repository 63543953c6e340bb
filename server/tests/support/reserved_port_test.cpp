// The port claim of support/reserved_port.h: below the ephemeral range, free to
// bind, and held against every other claimant (another process included)
// exactly while the claim lives.
#include "support/reserved_port.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qm::testing {
namespace {

// With -n, flock(1) fails at once instead of waiting, so a held lock shows as a nonzero exit code.
bool other_process_can_claim(std::uint16_t port) {
  return run_shell("flock -n " + std::string(kReservedPortDir) + "/" + std::to_string(port) +
                   ".lock true")
             .exit_code == 0;
}

TEST(ReservedPort, IsBelowTheEphemeralRangeFreeAndHeldWhileItLives) {
  unsigned ephemeral_low = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  // All twenty claims are alive together, so a set of twenty ports shows that no two share one.
  std::vector<ReservedPort> claims(20);
  std::set<std::uint16_t> ports;
  for (const ReservedPort& c : claims) {
    ports.insert(c.port());
    EXPECT_GE(c.port(), kReservedPortFloor);
    // The value stays 0 when the range file cannot be read; the upper bound is then not checked.
    if (ephemeral_low > 0) {
      EXPECT_LT(c.port(), ephemeral_low);
    }
  }
  EXPECT_EQ(ports.size(), claims.size());

  std::optional<ReservedPort> claim(std::in_place);
  const std::uint16_t port = claim->port();
  EXPECT_FALSE(other_process_can_claim(port));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // The bind succeeds although the port is claimed, because a claim holds a lock on a file and
  // keeps no socket open.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);

  ReservedPort moved(std::move(*claim));
  // The moved-from claim has a descriptor of -1, so destroying it closes nothing and the lock
  // stays with `moved`.
  claim.reset();
  EXPECT_FALSE(other_process_can_claim(port)) << "a moved claim still holds";
  { ReservedPort gone(std::move(moved)); }
  EXPECT_TRUE(other_process_can_claim(port));

  const std::uint16_t kept = port_held_for_process();
  EXPECT_NE(kept, port_held_for_process());
  EXPECT_FALSE(other_process_can_claim(kept));
}

}  // namespace
}  // namespace qm::testing

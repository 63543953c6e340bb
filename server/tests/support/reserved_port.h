#pragma once
#include <cstdint>

namespace qm::testing {

// A loopback port for a program that must be told its port before it starts
// (sshd, the app's server), where binding port 0 and reading back what was
// bound is not possible. Picking a port by binding port 0 and closing it is a
// race: the kernel hands the same port to the next bind to port 0 anywhere on
// the machine. So ports come from below the kernel's ephemeral range
// (/proc/sys/net/ipv4/ip_local_port_range), where no bind to port 0 and no
// outgoing connection lands, and each is claimed by an exclusive lock on its
// own file in a folder shared by every test process on the machine
// (kReservedPortDir, the lock file named after the port), held while this
// lives. A port some other program already holds is skipped. Two
// ReservedPorts, in one process or in two, never hold the same port.
// app/tests/selftest/run.sh claims its port the same way, with flock(1).
inline constexpr const char* kReservedPortDir = "/tmp/quillmere-test-ports";
inline constexpr std::uint16_t kReservedPortFloor = 20000;

class ReservedPort {
 public:
  ReservedPort();  // throws std::runtime_error when no port can be claimed
  ~ReservedPort();
  ReservedPort(ReservedPort&& other) noexcept;
  ReservedPort& operator=(ReservedPort&&) = delete;
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int lock_fd_ = -1;
  std::uint16_t port_ = 0;
};

// The port of a ReservedPort held until this process ends, for fixtures that
// hand out plain port numbers. Thread-safe.
std::uint16_t port_held_for_process();

}  // namespace qm::testing

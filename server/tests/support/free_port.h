#pragma once
#include <cstdint>

namespace qm::testing {

// A port on 127.0.0.1 that nothing listens on while this lives: a socket that
// never listens holds it, so connections to it are refused and no other test
// or server can take it meanwhile (a port that was merely free a moment ago
// may be taken by a test running beside this one).
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace qm::testing

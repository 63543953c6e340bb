#include "support/reserved_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm::testing {
namespace {

// The first port of the kernel's ephemeral range; 32768 (its default) when
// the file cannot be read.
std::uint16_t ephemeral_floor() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  if (!(in >> low) || low <= kReservedPortFloor + 100u || low > 65535u) return 32768;
  return static_cast<std::uint16_t>(low);
}

// True when nothing holds the port on 127.0.0.1 now. Once claimed, nothing
// that follows this scheme takes it, and nothing binding port 0 can.
bool bindable(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

ReservedPort::ReservedPort() {
  ::mkdir(kReservedPortDir, 01777);
  ::chmod(kReservedPortDir, 01777);  // shared by every user's tests; mkdir's mode is masked
  const std::uint16_t top = ephemeral_floor();
  const unsigned span = top - kReservedPortFloor;
  std::random_device seed;
  std::mt19937 pick(seed());
  // Start anywhere, then walk: parallel tests rarely contend for one file.
  const auto start = static_cast<unsigned>(pick() % span);  // below span
  for (unsigned i = 0; i < span; ++i) {
    const auto port = static_cast<std::uint16_t>(kReservedPortFloor + (start + i) % span);
    const std::string path = std::string(kReservedPortDir) + "/" + std::to_string(port) + ".lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && bindable(port)) {
      lock_fd_ = fd;
      port_ = port;
      return;
    }
    ::close(fd);
  }
  throw std::runtime_error("no loopback port below the ephemeral range could be claimed");
}

ReservedPort::ReservedPort(ReservedPort&& other) noexcept
    : lock_fd_(other.lock_fd_), port_(other.port_) {
  other.lock_fd_ = -1;
  other.port_ = 0;
}

ReservedPort::~ReservedPort() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::uint16_t port_held_for_process() {
  static std::mutex lock;
  static std::vector<std::unique_ptr<ReservedPort>> held;
  auto claim = std::make_unique<ReservedPort>();
  const std::uint16_t port = claim->port();
  const std::lock_guard guard(lock);
  held.push_back(std::move(claim));
  return port;
}

}  // namespace qm::testing

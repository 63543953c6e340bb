#include "main/health_probe.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/utf8.h"
#include "config/config.h"
#include "runtime/exit.h"

namespace qm::main {
namespace {

constexpr std::string_view kRequest =
    "GET /api/health HTTP/1.0\r\nHost: localhost\r\nConnection: close\r\n\r\n";

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
};

// A literal socket address first; otherwise "host:port" split at the last ":"
// and the host resolved by the system resolver, in the order it answers.
std::vector<Endpoint> resolve(const std::string& address) {
  std::string host, port;
  if (auto literal = BindAddress::parse(address)) {
    host = literal->ip;
    port = std::to_string(literal->port);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("invalid socket address");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535) {
      throw std::runtime_error("invalid port value");
    }
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0)
    throw std::runtime_error(std::string("failed to lookup address information: ") +
                             gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  std::vector<Endpoint> out;
  for (auto* ai = found; ai; ai = ai->ai_next) {
    Endpoint e;
    std::memcpy(&e.addr, ai->ai_addr, ai->ai_addrlen);
    e.len = ai->ai_addrlen;
    e.family = ai->ai_family;
    out.push_back(e);
  }
  if (out.empty()) throw std::runtime_error("could not resolve to any addresses");
  return out;
}

void set_timeout(int fd, int option) {
  timeval tv{};
  tv.tv_sec = 3;
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) throw_errno("setsockopt");
}

}  // namespace

std::string default_bind(const std::optional<std::string>& raw_bind) {
  if (raw_bind && base::is_valid_utf8(*raw_bind)) return *raw_bind;
  return "127.0.0.1:8788";
}

bool health_probe(const std::string& given) {
  std::string address = given;
  for (std::size_t pos; (pos = address.find("0.0.0.0")) != std::string::npos;) {
    address.replace(pos, 7, "127.0.0.1");
  }

  std::unique_ptr<Socket> conn;
  int last_error = 0;
  for (const auto& e : resolve(address)) {
    auto s = std::make_unique<Socket>(::socket(e.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s->fd() < 0) {
      last_error = errno;
      continue;
    }
    // The system's own connect time-out: a blocking connect.
    if (::connect(s->fd(), reinterpret_cast<const sockaddr*>(&e.addr), e.len) == 0) {
      conn = std::move(s);
      break;
    }
    last_error = errno;
  }
  if (!conn) throw std::system_error(last_error, std::generic_category(), "connect");

  set_timeout(conn->fd(), SO_RCVTIMEO);
  set_timeout(conn->fd(), SO_SNDTIMEO);

  for (std::size_t sent = 0; sent < kRequest.size();) {
    const ssize_t n =
        ::send(conn->fd(), kRequest.data() + sent, kRequest.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("write");
    }
    sent += static_cast<std::size_t>(n);
  }

  std::string reply;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(conn->fd(), buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("read");  // EAGAIN: the 3-second read time-out ran out
    }
    reply.append(buf, static_cast<std::size_t>(n));
  }
  if (!base::is_valid_utf8(reply)) throw std::runtime_error("stream did not contain valid UTF-8");
  return reply.starts_with("HTTP/1.") && reply.find(" 200 ") != std::string::npos;
}

void run_health_mode() {
  const char* raw = std::getenv("VELDMARK_BIND");
  const std::string address = default_bind(raw ? std::optional<std::string>(raw) : std::nullopt);
  bool healthy = false;
  try {
    healthy = health_probe(address);
  } catch (...) {
    healthy = false;
  }
  runtime::exit_process(healthy ? 0 : 1);
}

}  // namespace qm::main

/*
 * Turns an operation into one HTTP exchange over loopback: op adds the name to a JSON object, call
 * serialises it and has requestBytes frame it, raw sends it and collects bytes until the peer
 * closes, and replyBody drops the head before parsing. Each exchange opens and closes its own
 * socket, so calls share only the port and token. Failures travel up as an empty optional, which
 * state turns into JSON null and waitUntilReady takes as not ready.
 */
#include "tests/support/driver_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "support/wait.h"

namespace qm::desktop::testing {

using Clock = std::chrono::steady_clock;

int DriverClient::connected() const {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<std::string> DriverClient::raw(const std::string& bytes,
                                             std::chrono::milliseconds deadline,
                                             bool endWrite) const {
  // The clock starts before connecting, so time spent on connecting and sending comes off what the
  // read loop below may still use.
  const auto until = Clock::now() + deadline;
  const int fd = connected();
  if (fd < 0) return std::nullopt;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would
    // end the whole test process.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // the endpoint may close early (a refused request); read what came
    }
    sent += static_cast<std::size_t>(n);
  }
  // The whole request is out: a request cut short then reads as a peer gone mid-way.
  if (endWrite) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buffer[65536];
  while (true) {
    // Recomputed on each turn so that a trickle of small reads cannot extend the deadline; a rest
    // under one millisecond truncates to 0 and counts as passed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end, or a reset of a connection closed unread
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::string> DriverClient::tokenOf(const std::filesystem::path& data) {
  std::ifstream in(data / "automation-token", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (text.str().empty()) return std::nullopt;
  return text.str();
}

std::string DriverClient::requestBytes(const std::string& body) const {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
         "\r\nAuthorization: Bearer " + token_ +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string replyBody(const std::string& reply) {
  const auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

std::optional<nlohmann::json> DriverClient::call(const nlohmann::json& request) const {
  const auto reply = raw(requestBytes(request.dump()));
  if (!reply || reply->empty()) return std::nullopt;
  // With exceptions off, a body that is empty or not JSON comes back as a discarded value. The
  // HTTP status is not looked at, so an error reply with a JSON body is returned too.
  auto j = nlohmann::json::parse(replyBody(*reply), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::optional<nlohmann::json> DriverClient::op(const std::string& op,
                                               const nlohmann::json& fields) const {
  nlohmann::json request = fields;
  request["op"] = op;
  return call(request);
}

nlohmann::json DriverClient::state() const {
  const auto reply = op("state");
  if (!reply || !reply->contains("state")) return nullptr;
  return (*reply)["state"];
}

bool DriverClient::waitUntilReady(std::chrono::milliseconds deadline) const {
  return qm::testing::eventually(
      [&] {
        const nlohmann::json s = state();
        // Evaluated left to right: a null state stops at is_object, and an empty window list stops
        // before index 0 is read.
        return s.is_object() && s["phase"] == "running" && !s["windows"].empty() &&
               s["windows"][0]["loaded"] == true;
      },
      deadline);
}

}  // namespace qm::desktop::testing

/*
 * Sends each request as one string over a single loopback socket and reads the reply into one
 * buffer, which is emptied before the next reply. Both public calls go through exchange(), which
 * finds the end of the headers, then takes the body by its declared length or chunk by chunk.
 * Positions are kept as offsets into the buffer, because it may reallocate while read_until()
 * appends to it.
 */
#include "support/http_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace qm::bench {

HttpClient::HttpClient(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

HttpClient::~HttpClient() { ::close(fd_); }

std::string HttpClient::get(const std::string& target) {
  return exchange("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n", target);
}

std::string HttpClient::post_json(const std::string& target, const std::string& body) {
  return exchange("POST " + target +
                      " HTTP/1.1\r\nHost: localhost\r\ncontent-type: application/json\r\n"
                      "content-length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body,
                  target);
}

std::string HttpClient::exchange(const std::string& request, const std::string& target) {
  if (::write(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    fail(target);
  }
  in_.clear();
  const std::size_t head_end = read_until([&] { return in_.find("\r\n\r\n"); });
  std::string head = in_.substr(0, head_end);
  // Header names are case-insensitive, so a lowered copy is searched while the body in the buffer
  // stays untouched.
  for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (!in_.starts_with("HTTP/1.1 200 ")) fail(target);
  std::size_t at = head_end + 4;
  if (const auto cl = head.find("content-length: "); cl != std::string::npos) {
    const std::size_t length = std::strtoul(head.c_str() + cl + 16, nullptr, 10);
    // The returned position only signals completion. With the headers ending at 80 and a length of
    // 10, the body starts at 84 and the wait lasts until 94 bytes are held.
    read_until([&] { return in_.size() >= at + length ? at : std::string::npos; });
    return in_.substr(at, length);
  }
  if (head.find("transfer-encoding: chunked") == std::string::npos) fail(target);
  std::string body;
  // For "5\r\nhello\r\n0\r\n\r\n" the first pass reads size 5, appends "hello" and moves on 10
  // bytes; the second reads size 0 and returns. The extra 2 covers the line break after each
  // chunk's data.
  for (;;) {
    const std::size_t line_end = read_until([&] { return in_.find("\r\n", at); });
    const std::size_t size = std::strtoul(in_.c_str() + at, nullptr, 16);
    at = line_end + 2;
    read_until([&] { return in_.size() >= at + size + 2 ? at : std::string::npos; });
    body.append(in_, at, size);
    at += size + 2;
    if (size == 0) return body;
  }
}

// Reads until `found()` gives a position; ends the process when the connection
// ends first.
template <class Found>
std::size_t HttpClient::read_until(Found found) {
  for (;;) {
    // Checked before reading, since an earlier read may already have brought the wanted bytes and
    // another would block.
    if (const std::size_t pos = found(); pos != std::string::npos) return pos;
    const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n <= 0) fail("(connection ended)");
    in_.append(buf_.data(), static_cast<std::size_t>(n));
  }
}

void HttpClient::fail(const std::string& target) {
  std::fprintf(stderr, "bad reply to %s:\n%s\n", target.c_str(), in_.substr(0, 400).c_str());
  std::exit(1);
}

}  // namespace qm::bench

#pragma once
// The one HTTP client of the server's tests and benchmarks: a blocking
// connection to 127.0.0.1 that sends bytes as given and reads whole replies by
// their framing. A fixture's requests go through http_call (a fresh connection
// each); a benchmark keeps one connection alive across requests (request());
// the frame's tests drive an HttpConnection by hand to send what no
// well-behaved client would. Nagle is off, so bytes sent in pieces go out at
// once.
//
// Every read is bounded: a reply body above `body_limit` fails the read, and a
// read that waits longer than `read_timeout` for the next bytes fails too (the
// time-out is per read, so a slow but moving reply still arrives). Failures
// throw boost::system::system_error. One thread per connection.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::testing {

struct HttpReply {
  int status = 0;
  std::string version;                                       // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, in order
  std::string body;
  // The first header of that (lower-case) name.
  std::optional<std::string> header(const std::string& name) const;
};

struct HttpLimits {
  std::size_t body_limit = std::size_t{1} << 30;
  std::chrono::milliseconds read_timeout{5000};
};

// Reads by a fixture: long enough for a reply that waits out the server's own
// busy time-out on a loaded machine.
inline constexpr HttpLimits kFixtureLimits{std::size_t{1} << 30, std::chrono::milliseconds(60000)};

class HttpConnection {
 public:
  explicit HttpConnection(std::uint16_t port, HttpLimits limits = {});
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  void send(std::string_view bytes);
  // One request as request_text makes it (with a content type when a body is
  // sent and `content_type` is not empty) and its whole reply; the connection
  // stays open for the next.
  HttpReply request(const std::string& method, const std::string& target,
                    const std::optional<std::string>& body = std::nullopt,
                    const std::string& content_type = "application/json");
  // Reads one whole reply (header and body per its framing). `head` tells the
  // parser that no body follows.
  HttpReply read_reply(bool head = false);
  // Everything until the server closes the connection; nothing if it does not
  // within the read time-out.
  std::optional<std::string> read_until_close();
  // True when the server closed the connection (reads end of stream) within `limit`.
  bool closed_by_server(std::chrono::milliseconds limit);
  // Ends the client's sending side only; it can still read.
  void shutdown_send();
  void close();
  int fd() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "METHOD target HTTP/1.1" with Host localhost and the given extra header lines
// ("name: value"), and a body with its content-length when `body` is set.
std::string request_text(const std::string& method, const std::string& target,
                         const std::vector<std::string>& headers = {},
                         const std::optional<std::string>& body = std::nullopt);

// One request on a fresh connection; the reply.
HttpReply exchange(std::uint16_t port, const std::string& request_bytes, bool head = false,
                   HttpLimits limits = {});

// One request on a fresh connection with a content type when a body is sent
// (none when `content_type` is empty), read with the fixture's limits.
HttpReply http_call(std::uint16_t port, const std::string& method, const std::string& target,
                    const std::optional<std::string>& body = std::nullopt,
                    const std::string& content_type = "application/json");

}  // namespace qm::testing

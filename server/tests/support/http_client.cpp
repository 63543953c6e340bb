/*
 * Speaks HTTP/1.1 over a loopback socket, polling before each read or write to bound the wait and
 * leaving reply parsing to Beast. request_text builds the bytes, send pushes them out, and
 * read_reply pulls a reply through TimedReads, which turns poll and recv results into error codes.
 * The buffer in Impl lives as long as the connection, so bytes read past one reply are kept for
 * the next; read_until_close takes them first, while closed_by_server looks only at the socket.
 * exchange and http_call open a connection for one request and then drop it.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <cerrno>

namespace qm::testing {
namespace {

namespace beast_http = boost::beast::http;
using boost::system::error_code;

error_code errno_code() { return error_code(errno, boost::system::system_category()); }

// Waits until the descriptor is ready for `events`; false on time-out. A
// signal (a child of the test ending) only resumes the wait.
bool wait_ready(int fd, short events, std::chrono::milliseconds limit, error_code& ec) {
  // The deadline is fixed once, so an interrupted poll resumes with the time left: a 5000 ms limit
  // interrupted after 2000 ms polls again for about 3000 ms.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    // Hang-ups and socket errors also count as ready, since poll reports them whatever `events`
    // asks for; the recv or send that follows tells them apart.
    if (rc > 0) return true;
    if (rc == 0) {
      ec = boost::asio::error::timed_out;
      return false;
    }
    if (errno != EINTR) {
      ec = errno_code();
      return false;
    }
  }
}

// A blocking socket read as the HTTP parser wants it, each read bounded by the
// time-out.
struct TimedReads {
  int fd;
  std::chrono::milliseconds timeout;

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    // Filling only the first buffer of the sequence is enough, as read_some may return less than
    // was asked for. An empty buffer returns early because recv would give 0 for it, which below
    // means end of stream.
    const auto first = *boost::asio::buffer_sequence_begin(buffers);
    if (first.size() == 0) return 0;
    for (;;) {
      if (!wait_ready(fd, POLLIN, timeout, ec)) return 0;
      const ssize_t n = ::recv(fd, first.data(), first.size(), 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      ec = errno_code();
      return 0;
    }
  }
  // Beast's stream requirements ask for this throwing form beside the error-code one.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

}  // namespace

// Compares exactly against names that read_reply has lower-cased, so asking for "Content-Type"
// finds nothing while "content-type" does.
std::optional<std::string> HttpReply::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

struct HttpConnection::Impl {
  int fd = -1;
  HttpLimits limits;
  boost::beast::flat_buffer buffer;
};

HttpConnection::HttpConnection(std::uint16_t port, HttpLimits limits)
    : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
  impl_->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->fd < 0) throw boost::system::system_error(errno_code(), "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A loopback connect either completes or is refused at once.
  int rc;
  do {
    rc = ::connect(impl_->fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved before close, which may overwrite errno. The descriptor is closed by hand because the
    // destructor does not run when the constructor throws.
    const error_code ec = errno_code();
    ::close(impl_->fd);
    throw boost::system::system_error(ec, "connect");
  }
  const int one = 1;
  ::setsockopt(impl_->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

HttpConnection::~HttpConnection() { close(); }

void HttpConnection::send(std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    error_code ec;
    if (!wait_ready(impl_->fd, POLLOUT, impl_->limits.read_timeout, ec))
      throw boost::system::system_error(ec, "send");
    // The kernel may take only part of the bytes, so the loop goes on from `sent`. MSG_NOSIGNAL
    // makes a write to a closed peer fail with EPIPE, thrown below, where SIGPIPE would by default
    // end the whole test process.
    const ssize_t n = ::send(impl_->fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw boost::system::system_error(errno_code(), "send");
    }
    sent += static_cast<std::size_t>(n);
  }
}

HttpReply HttpConnection::request(const std::string& method, const std::string& target,
                                  const std::optional<std::string>& body,
                                  const std::string& content_type) {
  std::vector<std::string> headers;
  if (body && !content_type.empty()) headers.push_back("Content-Type: " + content_type);
  send(request_text(method, target, headers, body));
  return read_reply(method == "HEAD");
}

HttpReply HttpConnection::read_reply(bool head) {
  beast_http::response_parser<beast_http::string_body> parser;
  parser.body_limit(impl_->limits.body_limit);
  // A reply to HEAD may carry a Content-Length with no body behind it; without this the parser
  // would wait for bytes that never come.
  parser.skip(head);
  TimedReads reads{impl_->fd, impl_->limits.read_timeout};
  beast_http::read(reads, impl_->buffer, parser);
  auto& msg = parser.get();
  HttpReply r;
  r.status = static_cast<int>(msg.result_int());
  r.version = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : msg) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers.emplace_back(std::move(name), std::string(f.value()));
  }
  r.body = std::move(msg.body());
  return r;
}

std::optional<std::string> HttpConnection::read_until_close() {
  std::string out(static_cast<const char*>(impl_->buffer.data().data()), impl_->buffer.size());
  impl_->buffer.clear();
  TimedReads reads{impl_->fd, impl_->limits.read_timeout};
  char chunk[8192];
  for (;;) {
    error_code ec;
    const std::size_t n = reads.read_some(boost::asio::buffer(chunk), ec);
    if (ec == boost::asio::error::eof) return out;
    if (ec) return std::nullopt;  // time-out or reset
    // Tested before appending: with a limit of 10000 and 8192 bytes held, another full chunk makes
    // 16384, and the text gathered so far is given up.
    if (out.size() + n > impl_->limits.body_limit) return std::nullopt;
    out.append(chunk, n);
  }
}

bool HttpConnection::closed_by_server(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    error_code ec;
    if (!wait_ready(impl_->fd, POLLIN, left, ec)) return false;
    char c;
    // MSG_DONTWAIT keeps a false wake-up from blocking past the limit: recv fails with EAGAIN and
    // the loop waits again for the time left. A byte that does arrive is consumed, so the stream
    // cannot be parsed from its start afterwards.
    const ssize_t n = ::recv(impl_->fd, &c, 1, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return true;  // reset counts as closed
    if (n < 0) continue;
    return false;  // unexpected bytes: not a close
  }
}

void HttpConnection::shutdown_send() { ::shutdown(impl_->fd, SHUT_WR); }

void HttpConnection::close() {
  if (impl_ && impl_->fd >= 0) {
    ::close(impl_->fd);
    // Makes a second close, such as the destructor's after an explicit one, do nothing; the old
    // number may by then belong to another descriptor.
    impl_->fd = -1;
  }
}

int HttpConnection::fd() const { return impl_->fd; }

std::string request_text(const std::string& method, const std::string& target,
                         const std::vector<std::string>& headers,
                         const std::optional<std::string>& body) {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  // A body that is set but empty still sends "Content-Length: 0", whereas an unset one sends no
  // length header.
  if (body) out += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  out += "\r\n";
  if (body) out += *body;
  return out;
}

HttpReply exchange(std::uint16_t port, const std::string& request_bytes, bool head,
                   HttpLimits limits) {
  HttpConnection c(port, limits);
  c.send(request_bytes);
  return c.read_reply(head);
}

HttpReply http_call(std::uint16_t port, const std::string& method, const std::string& target,
                    const std::optional<std::string>& body, const std::string& content_type) {
  HttpConnection c(port, kFixtureLimits);
  return c.request(method, target, body, content_type);
}

}  // namespace qm::testing

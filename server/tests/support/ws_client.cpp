/*
 * Implements two test clients of the WebSocket endpoint. WsClient starts asynchronous Beast
 * operations and runs their event loop inside its own calls until a condition holds or a deadline
 * passes, so handlers run only on the calling thread. Reads put messages in a queue that outlasts
 * the call which received them, and they share one sticky error. RawWsFrames instead collects
 * bytes from a blocking socket in a buffer and cuts the handshake reply and then single frames off
 * its front, so the reply must be read before the first frame.
 */
#include "support/ws_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstring>
#include <functional>

namespace qm::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// The stream is built on io, so io is declared first and destroyed last. Handlers hold plain
// pointers to this object, which stays at one address behind the unique_ptr.
struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  websocket::response_type handshake_reply;
  bool open = false;
  int rcvbuf = 0;
  int pongs = 0;
  int pings = 0;

  // The one read that may be pending.
  beast::flat_buffer buffer;
  bool reading = false;
  // Once set, it stays set, and start_read starts nothing more.
  std::optional<error_code> read_error;
  std::deque<WsMessage> messages;

  // Runs the loop until `done` holds or the deadline passes.
  bool run_until(const std::function<bool()>& done, Clock::time_point deadline) {
    // At most one handler runs per round, so the condition is checked again after each one.
    while (!done()) {
      const auto now = Clock::now();
      if (now >= deadline) return false;
      // A loop that ran out of work stays stopped, and would return at once without running newly
      // started operations unless restarted.
      if (io.stopped()) io.restart();
      if (io.run_one_for(deadline - now) == 0 && io.stopped() && !done()) {
        // Out of work: nothing more can happen.
        return done();
      }
    }
    return true;
  }

  void start_read() {
    // Beast allows one read at a time, so asking again while one is pending changes nothing.
    if (reading || read_error || !open) return;
    reading = true;
    ws.async_read(buffer, [this](error_code ec, std::size_t) {
      reading = false;
      if (ec) {
        read_error = ec;
        return;
      }
      messages.push_back({ws.got_text(), beast::buffers_to_string(buffer.data())});
      // Without this the next message would be appended to this one and delivered with it.
      buffer.consume(buffer.size());
    });
  }

  bool write(bool text, const std::string& payload) {
    ws.text(text);
    std::optional<error_code> result;
    ws.async_write(asio::buffer(payload), [&](error_code ec, std::size_t) { result = ec; });
    // The same loop also serves a pending read, so a message may join the queue while this waits
    // for the write.
    const bool done = run_until([&] { return result.has_value(); }, Clock::now() + kPatience);
    return done && !*result;
  }
};

WsClient::WsClient(std::uint16_t port) : WsClient(port, Options{}) {}

WsClient::WsClient(std::uint16_t port, Options options) : impl_(std::make_unique<Impl>()) {
  auto& sock = beast::get_lowest_layer(impl_->ws).socket();
  sock.open(tcp::v4());
  // Set before connecting, because TCP settles its window scaling in the connection handshake. The
  // size is read back because the system may change it: Linux doubles the requested value.
  if (options.receive_buffer > 0) {
    sock.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer));
  }
  asio::socket_base::receive_buffer_size actual;
  sock.get_option(actual);
  impl_->rcvbuf = actual.value();
  error_code ec;
  sock.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
  if (ec) return;
  // The stream keeps the decorator, so it captures its own copy of the headers rather than a
  // reference to the constructor's parameter.
  auto headers = options.headers;
  impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  // Beast calls this from within read operations, so the counters move only while a read is being
  // run.
  impl_->ws.control_callback([impl = impl_.get()](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) ++impl->pongs;
    if (kind == websocket::frame_type::ping) ++impl->pings;
  });
  std::optional<error_code> result;
  impl_->ws.async_handshake(impl_->handshake_reply, "localhost:" + std::to_string(port),
                            options.target, [&](error_code e) { result = e; });
  impl_->run_until([&] { return result.has_value(); }, Clock::now() + kPatience);
  // An empty result means the deadline passed first, which counts as not connected, like an error.
  impl_->open = result && !*result;
}

WsClient::~WsClient() {
  error_code ignored;
  beast::get_lowest_layer(impl_->ws).socket().close(ignored);
  impl_->io.stop();
}

bool WsClient::connected() const { return impl_->open; }
int WsClient::handshake_status() const { return static_cast<int>(impl_->handshake_reply.result_int()); }
int WsClient::receive_buffer() const { return impl_->rcvbuf; }
int WsClient::pongs() const { return impl_->pongs; }
int WsClient::pings() const { return impl_->pings; }

std::optional<WsMessage> WsClient::next(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // With messages already queued the wait below ends at once, so they come out in order, even
  // after a read error.
  impl_->start_read();
  impl_->run_until(
      [&] {
        // Each message arrives by itself; the next read starts only when asked.
        return !impl_->messages.empty() || impl_->read_error.has_value();
      },
      deadline);
  if (impl_->messages.empty()) return std::nullopt;
  WsMessage m = std::move(impl_->messages.front());
  impl_->messages.pop_front();
  return m;
}

// A message that arrives is left in the queue for next(). A read error is no message: the loop
// then runs out of work and the answer can come before the time is up.
bool WsClient::quiet_for(std::chrono::milliseconds quiet) {
  if (!impl_->messages.empty()) return false;
  impl_->start_read();
  impl_->run_until([&] { return !impl_->messages.empty(); }, Clock::now() + quiet);
  return impl_->messages.empty();
}

bool WsClient::ended(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  return impl_->run_until(
      [&] {
        // One read yields one message, so the condition starts another each time it is checked.
        // Otherwise the wait would stop at the first message and never see the end behind it.
        impl_->start_read();
        return impl_->read_error.has_value();
      },
      deadline);
}

bool WsClient::send_text(const std::string& payload) { return impl_->write(true, payload); }
bool WsClient::send_binary(const std::string& payload) { return impl_->write(false, payload); }

// Returns once the ping is written; its pong is counted when a read meets it.
bool WsClient::ping() {
  std::optional<error_code> result;
  impl_->ws.async_ping({}, [&](error_code ec) { result = ec; });
  const bool done = impl_->run_until([&] { return result.has_value(); }, Clock::now() + kPatience);
  return done && !*result;
}

bool WsClient::close() {
  std::optional<error_code> result;
  impl_->ws.async_close(websocket::close_code::normal, [&](error_code ec) { result = ec; });
  const bool done = impl_->run_until([&] { return result.has_value(); }, Clock::now() + kPatience);
  return done && !*result;
}

void WsClient::reset() {
  auto& sock = beast::get_lowest_layer(impl_->ws).socket();
  error_code ignored;
  // Must precede the close: with a linger time of zero, closing drops unsent data and sends a
  // reset instead of the normal TCP ending.
  sock.set_option(asio::socket_base::linger(true, 0), ignored);
  sock.close(ignored);
  impl_->open = false;
}

// ---------------------------------------------------------------------------

RawWsFrames::RawWsFrames(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  const std::string request =
      "GET /ws HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    // send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE that would end the test process.
    const auto n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

RawWsFrames::~RawWsFrames() {
  if (fd_ >= 0) ::close(fd_);
}

// Here want is the total that buffered_ must hold, not the number of bytes to add. More may arrive
// than asked for, and the surplus stays for the next call.
bool RawWsFrames::fill(std::size_t want, Clock::time_point deadline) {
  char chunk[65536];
  while (buffered_.size() < want) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the time left is worked out afresh.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

std::string RawWsFrames::read_handshake_reply(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (auto end = buffered_.find("\r\n\r\n"); end != std::string::npos) {
      std::string head = buffered_.substr(0, end + 4);
      // Frames may arrive together with the reply, so only the head is removed.
      buffered_.erase(0, end + 4);
      return head;
    }
    // Asking for one byte more than is held waits for whatever comes next, then the search is
    // repeated.
    if (!fill(buffered_.size() + 1, deadline)) return {};
  }
}

// Bytes are removed only once the whole frame is there, so after a timeout a later call starts
// again at the same frame.
std::optional<WsFrame> RawWsFrames::read_frame(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  if (!fill(2, deadline)) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(buffered_[0]);
  const auto b1 = static_cast<unsigned char>(buffered_[1]);
  std::size_t header = 2;
  std::uint64_t length = b1 & 0x7f;
  // Lengths up to 125 fit in the second byte; 126 announces a 2-byte length and 127 an 8-byte one,
  // highest byte first. The bytes 81 7E 01 00 give header 4 and length 256, so 260 bytes are
  // awaited, with fin true and opcode 1.
  if (length == 126 || length == 127) {
    const std::size_t bytes = length == 126 ? 2 : 8;
    if (!fill(2 + bytes, deadline)) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
      length = (length << 8) | static_cast<unsigned char>(buffered_[2 + i]);
    }
    header += bytes;
  }
  if (b1 & 0x80) header += 4;  // a mask key: never from a server
  if (!fill(header + length, deadline)) return std::nullopt;
  WsFrame f;
  f.fin = (b0 & 0x80) != 0;
  f.opcode = b0 & 0x0f;
  f.payload = buffered_.substr(header, length);
  buffered_.erase(0, header + length);
  return f;
}

}  // namespace qm::testing

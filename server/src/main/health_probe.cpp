#include "main/health_probe.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "base/utf8.h"
#include "config/config.h"
#include "runtime/exit.h"

namespace qm::main {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

constexpr std::string_view kRequest =
    "GET /api/health HTTP/1.0\r\nHost: localhost\r\nConnection: close\r\n\r\n";
// Each step (connect, send, read to the end) must end within this time.
constexpr std::chrono::seconds kStepTimeout{3};
// A health reply is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kReplyLimit = 64 * 1024;

struct HostPort {
  std::string host;
  std::string port;
};

// A literal socket address first; otherwise "host:port" split at the last ":",
// the host left to the system resolver.
HostPort split_address(const std::string& address) {
  if (auto literal = BindAddress::parse(address)) {
    return {literal->ip, std::to_string(literal->port)};
  }
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("invalid socket address");
  HostPort out{address.substr(0, colon), address.substr(colon + 1)};
  if (out.port.empty() || out.port.size() > 5 ||
      out.port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(out.port) > 65535) {
    throw std::runtime_error("invalid port value");
  }
  return out;
}

// Runs the loop until the one pending step ends; throws its failure.
void finish_step(asio::io_context& io, const error_code& ec, const char* what) {
  io.run();
  io.restart();
  if (ec) throw boost::system::system_error(ec, what);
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
  const HostPort where = split_address(address);

  asio::io_context io;
  tcp::resolver resolver(io);
  const auto endpoints = resolver.resolve(where.host, where.port, tcp::resolver::flags());
  boost::beast::tcp_stream stream(io);
  error_code ec;

  stream.expires_after(kStepTimeout);
  stream.async_connect(endpoints, [&ec](const error_code& e, const tcp::endpoint&) { ec = e; });
  finish_step(io, ec, "connect");

  stream.expires_after(kStepTimeout);
  asio::async_write(stream, asio::buffer(kRequest),
                    [&ec](const error_code& e, std::size_t) { ec = e; });
  finish_step(io, ec, "write");

  // HTTP/1.0 with "Connection: close": the reply ends where the server closes.
  std::string reply;
  stream.expires_after(kStepTimeout);
  asio::async_read(stream, asio::dynamic_buffer(reply, kReplyLimit),
                   [&ec](const error_code& e, std::size_t) { ec = e; });
  io.run();
  if (ec != asio::error::eof) {
    // A time-out, a reset, or a reply that filled the limit without ending.
    throw boost::system::system_error(ec ? ec : asio::error::message_size, "read");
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

#include "http/reply_writing.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error_chain.h"
#include "http/connection.h"
#include "runtime/log.h"

namespace qm::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beast_http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using ReplySerializer = beast_http::serializer<false, ReplyBody>;

namespace {

// After a refusal that leaves a body unread, the rest is read and dropped for a
// while, so that closing does not reset the connection before the client has
// read the refusal.
constexpr std::chrono::milliseconds kDrainTime{2000};
constexpr std::size_t kDrainBytes = 64u << 20;

// Every write of a reply goes through these: each write is given the
// write-progress time, so a client that stops reading is let go.
// `header_only` stops once the header is out (HEAD, or a body pulled after it).
asio::awaitable<error_code> write_serialized(Connection& conn, ReplySerializer& sr,
                                             bool header_only) {
  error_code ec;
  if (header_only) sr.split(true);
  while (!(header_only ? sr.is_header_done() : sr.is_done())) {
    if (conn.timed_out()) co_return asio::error::timed_out;
    conn.enter(Phase::Writing, conn.limits().write_progress);
    co_await beast_http::async_write_some(conn.socket(), sr,
                                          asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  co_return ec;
}

asio::awaitable<error_code> write_bytes(Connection& conn, asio::const_buffer bytes) {
  const Phase phase = conn.phase();
  error_code ec;
  while (bytes.size() > 0) {
    if (conn.given_up()) co_return asio::error::operation_aborted;
    // The phase stays what it was (a body waiting for its 100-continue keeps
    // its stop behaviour); only the deadline follows the write.
    conn.enter(phase, conn.limits().write_progress);
    const std::size_t n = co_await conn.socket().async_write_some(
        bytes, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    bytes += n;
  }
  co_return ec;
}

asio::awaitable<error_code> write_buffers(Connection& conn,
                                          std::array<asio::const_buffer, 3> buffers) {
  beast::buffers_suffix<std::array<asio::const_buffer, 3>> rest(buffers);
  error_code ec;
  while (beast::buffer_bytes(rest) != 0) {
    if (conn.timed_out()) co_return asio::error::timed_out;
    conn.enter(Phase::Writing, conn.limits().write_progress);
    const std::size_t n = co_await conn.socket().async_write_some(
        rest, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    rest.consume(n);
  }
  co_return ec;
}

// Writes the header of `res`, then the pieces of `source`: as they come when
// the header gives the length, else as chunks. One piece is in memory at a
// time, and the next is pulled only once the client has taken the last. False
// when the client stalled or went, or the source failed or broke its length.
asio::awaitable<bool> write_streamed(Connection& conn, HttpResponse& res, BodySource& source) {
  ReplySerializer sr(res);
  error_code ec = co_await write_serialized(conn, sr, true);
  bool ok = !ec;
  const bool chunked = res.chunked();
  const std::optional<std::uint64_t> length = chunked ? std::nullopt : source.length();
  std::uint64_t sent = 0;
  char size_line[24];
  while (ok) {
    std::string_view piece;
    // Once the header is out, a body that cannot be finished can only be cut.
    try {
      piece = source.next();
    } catch (const std::exception& e) {
      logging::debug(logging::kHttpTarget,
                     "the source of a streamed reply failed; the reply is cut",
                     {{"error", base::join_error_chain(e)}});
      ok = false;
      break;
    } catch (...) {
      logging::debug(logging::kHttpTarget,
                     "the source of a streamed reply failed; the reply is cut",
                     {{"error", "an exception of unknown type"}});
      ok = false;
      break;
    }
    if (piece.empty()) break;
    if (length && piece.size() > *length - sent) {
      ok = false;
      break;
    }
    sent += piece.size();
    std::array<asio::const_buffer, 3> buffers{asio::buffer(piece.data(), piece.size()),
                                              asio::const_buffer(), asio::const_buffer()};
    if (chunked) {
      const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
      buffers = {asio::buffer(size_line, static_cast<std::size_t>(n)), buffers[0],
                 asio::buffer("\r\n", 2)};
    }
    ec = co_await write_buffers(conn, buffers);
    ok = !ec;
  }
  if (ok && length && sent != *length) ok = false;  // the source ended early
  if (ok && chunked) {
    const std::array<asio::const_buffer, 3> last{asio::buffer("0\r\n\r\n", 5), asio::const_buffer(),
                                                 asio::const_buffer()};
    ec = co_await write_buffers(conn, last);
    ok = !ec;
  }
  co_return ok;
}

}  // namespace

asio::awaitable<bool> write_reply(Connection& conn, HttpResponse& res, const HttpRequest& req,
                                  bool keep_alive) {
  res.version(req.version() == 10 ? 10 : 11);
  res.keep_alive(keep_alive);
  const bool head = req.method() == beast_http::verb::head;
  // Taken out so that the serializer below only ever sees the text.
  std::shared_ptr<BodySource> source = std::move(res.body().stream);
  const unsigned code = res.result_int();
  if (code / 100 == 1 || code == 204) {
    res.body().clear();
    source.reset();
    res.erase(beast_http::field::content_length);
  } else if (code == 304) {
    res.body().clear();
    source.reset();
  } else if (source) {
    // A HEAD reply gets the framing of its GET, without pulling the body.
    if (auto length = source->length()) {
      res.chunked(false);
      res.content_length(*length);
    } else {
      res.erase(beast_http::field::content_length);
      res.chunked(res.version() == 11);
      if (res.version() != 11) res.keep_alive(false);  // only the close can end it
    }
    if (head) source.reset();
  } else if (res.chunked() && res.version() == 11) {
    // A compressed reply goes out chunked, without a length.
    if (head) res.body().clear();
  } else if (head) {
    if (res.chunked()) res.chunked(false);  // HTTP/1.0 knows no chunks
    // Headers of the GET reply, without its body.
    if (!res.body().empty()) res.prepare_payload();
    res.body().clear();
  } else {
    if (res.chunked()) res.chunked(false);  // HTTP/1.0 knows no chunks
    res.prepare_payload();
  }
  if (source) {
    const bool written = co_await write_streamed(conn, res, *source);
    // A body that only the close can end also ends a connection meant to be kept.
    co_return written && (res.keep_alive() || !keep_alive);
  }
  ReplySerializer sr(res);
  // The header only for HEAD: a chunked HEAD reply must not end with an empty chunk.
  const error_code ec = co_await write_serialized(conn, sr, head);
  co_return !ec;
}

asio::awaitable<error_code> write_continue(Connection& conn) {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  const error_code ec =
      co_await write_bytes(conn, asio::buffer(kContinue.data(), kContinue.size()));
  co_return ec;
}

asio::awaitable<void> refuse_and_close(Connection& conn, HttpResponse res, const HttpRequest& req,
                                       bool body_unread) {
  const bool written = co_await write_reply(conn, res, req, false);
  if (!written) co_return;
  error_code ec;
  conn.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (!body_unread) co_return;
  conn.enter(Phase::Draining, kDrainTime);
  std::size_t drained = 0;
  while (drained < kDrainBytes && !conn.given_up()) {
    conn.buffer().clear();
    auto [rec, n] = co_await conn.socket().async_read_some(
        conn.buffer().prepare(Connection::kLargeRead), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    drained += n;
  }
  conn.buffer().clear();
}

}  // namespace qm::http::detail

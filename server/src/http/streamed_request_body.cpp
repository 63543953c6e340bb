/*
 * Each call of next() first parses what the connection's buffer already holds and reads the socket
 * only when that yields no body byte. The parser writes into piece_, so a returned view holds only
 * until the next call. An empty view means the end of the body. A failure sticks: later calls
 * throw again.
 */
#include "http/streamed_request_body.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

#include "http/connection.h"
#include "http/reply_writing.h"

namespace qm::http::detail {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using boost::system::error_code;

namespace {

// A streamed body (an upload of hundreds of MiB) is read in larger pieces:
// every read that waits costs a wake-up, which dominates at this size.
constexpr std::size_t kStreamRead = 256 * 1024;

}  // namespace

StreamedRequestBody::StreamedRequestBody(Connection& conn, RequestParser&& header,
                                         std::uint64_t limit, bool expects_continue)
    : conn_(conn),
      parser_(std::move(header)),
      limit_(limit),
      expects_continue_(expects_continue),
      piece_(std::make_unique<char[]>(kStreamRead)) {
  parser_.body_limit(limit);
  // One put() then goes on past a chunk's header while input remains, instead of returning after
  // each part.
  parser_.eager(true);
}

asio::awaitable<std::string_view> StreamedRequestBody::next() {
  if (failed_) fail();
  if (parser_.is_done()) co_return std::string_view();
  auto& buffer = conn_.buffer();
  if (!begun_) {
    begun_ = true;
    // A chunked body declares no length, so it passes here and the parser's own limit stops it
    // while decoding.
    if (auto length = parser_.content_length(); length && *length > limit_) fail();
    if (expects_continue_) {
      conn_.enter(Phase::Body, conn_.limits().body_progress);
      const error_code ec = co_await write_continue(conn_);
      conn_.enter_untimed(Phase::Handling);
      if (ec) fail(true);
    }
  }
  for (;;) {
    // Set anew on each turn because the parser lowers size as it fills the piece: 262044 left of
    // 262144 means 100 bytes came out.
    auto& body = parser_.get().body();
    body.data = piece_.get();
    body.size = kStreamRead;
    body.more = true;
    if (buffer.size() > 0) {
      error_code ec;
      const std::size_t n = parser_.put(buffer.data(), ec);
      buffer.consume(n);
      const std::size_t got = kStreamRead - parser_.get().body().size;
      // These two only say that the piece is full or the input ran out.
      if (ec == beast_http::error::need_buffer || ec == beast_http::error::need_more) ec = {};
      if (ec) fail();
      if (got > 0) co_return std::string_view(piece_.get(), got);
      if (parser_.is_done()) co_return std::string_view();
      // Bytes were used without yielding body, as by a chunk header; the buffer may hold more, so
      // parse again before waiting.
      if (n > 0) continue;
    }
    if (parser_.chunked() && chunk_limits(buffer)) fail();
    if (conn_.given_up()) fail(true);
    conn_.enter(Phase::Body, conn_.limits().body_progress);
    error_code ec;
    const std::size_t n = co_await conn_.socket().async_read_some(
        buffer.prepare(kStreamRead), asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
    conn_.count_received(n);
    conn_.enter_untimed(Phase::Handling);
    // An end of stream too: the body was cut short.
    if (ec || conn_.given_up()) fail(true);
  }
}

void StreamedRequestBody::fail(bool client_lost) {
  failed_ = true;
  // Set before the throw, so whoever catches the error already finds the request cancelled.
  if (client_lost) conn_.cancel_request();
  throw BodyReadError("the request body could not be read");
}

}  // namespace qm::http::detail

#include "http/request_reading.h"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>

#include "http/connection.h"
#include "http/reply_writing.h"
#include "http/responses.h"

namespace qm::http::detail {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using boost::system::error_code;

namespace {

// A chunk-size line with its extensions; nothing legitimate comes near it.
constexpr std::size_t kChunkLineLimit = 4096;
// The smallest read while waiting for a request.
constexpr std::size_t kSmallRead = 4096;
// A streamed body (an upload of hundreds of MiB) is read in larger pieces:
// every read that waits costs a wake-up, which dominates at this size.
constexpr std::size_t kStreamRead = 256 * 1024;

// A request the parser refused (as opposed to a client that went away mid-way).
bool is_malformed(const error_code& ec) {
  return ec.category() == beast_http::make_error_code(beast_http::error::bad_method).category() &&
         ec != beast_http::error::end_of_stream && ec != beast_http::error::partial_message &&
         ec != beast_http::error::body_limit && ec != beast_http::error::header_limit;
}

}  // namespace

IncomingRequest::IncomingRequest() {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);  // the route's limit is applied once the header is known
}

void IncomingRequest::note_header_fields() {
  for (const auto& field : parser.get()) header_fields.push_back(&field);
  std::sort(header_fields.begin(), header_fields.end());
}

HttpRequest IncomingRequest::release() {
  if (!header_fields.empty()) {
    HttpRequest& message = parser.get();
    for (auto it = message.begin(); it != message.end();) {
      const void* field = &*it;
      if (std::binary_search(header_fields.begin(), header_fields.end(), field)) {
        ++it;
      } else {
        it = message.erase(it);
      }
    }
  }
  return parser.release();
}

std::size_t read_room(const boost::beast::flat_buffer& buffer, bool body) {
  const std::size_t spare = buffer.capacity() - buffer.size();
  return body ? Connection::kLargeRead : std::clamp(spare, kSmallRead, Connection::kLargeRead);
}

asio::awaitable<error_code> read_request(Connection& conn, RequestParser& parser, bool body) {
  auto& buffer = conn.buffer();
  error_code ec;
  for (;;) {
    if (buffer.size() > 0) {
      const std::size_t n = parser.put(buffer.data(), ec);
      buffer.consume(n);
      if (body ? parser.is_done() : parser.is_header_done()) co_return error_code{};
      if (ec && ec != beast_http::error::need_more) co_return ec;
      const bool progressed = !ec && n > 0;
      ec = {};
      if (progressed) continue;
    }
    if (body && parser.chunked()) {
      if (error_code limit = chunk_limits(buffer)) co_return limit;
    }
    if (conn.given_up()) co_return asio::error::operation_aborted;
    const std::size_t n = co_await conn.socket().async_read_some(
        buffer.prepare(read_room(buffer, body)), asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
    conn.count_received(n);
    if (conn.given_up()) co_return asio::error::operation_aborted;
    if (ec == asio::error::eof) {
      co_return parser.got_some() ? error_code(beast_http::error::partial_message)
                                  : error_code(beast_http::error::end_of_stream);
    }
    if (ec) co_return ec;
    // A body has its time between reads that bring bytes, not in all.
    if (body) conn.enter(Phase::Body, conn.limits().body_progress);
  }
}

error_code chunk_limits(const boost::beast::flat_buffer& buffer) {
  // What the parser left unread is one unfinished element: a chunk-size line
  // (after the end of the previous chunk's data), or the last chunk with its
  // trailer section, which the parser reads whole.
  const auto* data = static_cast<const char*>(buffer.data().data());
  const std::string_view pending(data, buffer.size());
  std::string_view line = pending;
  if (line.starts_with("\r\n")) line.remove_prefix(2);
  if (line.find('\n') == std::string_view::npos) {
    return line.size() > kChunkLineLimit ? error_code(beast_http::error::bad_chunk) : error_code();
  }
  return pending.size() > kHeaderLimit ? error_code(beast_http::error::header_limit) : error_code();
}

std::optional<HttpResponse> unreadable_refusal(const error_code& ec) {
  if (ec == beast_http::error::header_limit) {
    return text_response(beast_http::status::request_header_fields_too_large,
                         "Request Header Fields Too Large");
  }
  if (is_malformed(ec)) return text_response(beast_http::status::bad_request, "Bad Request");
  return std::nullopt;
}

bool expects_continue(const HttpRequest& header) {
  return header.version() >= 11 &&
         boost::beast::iequals(header[beast_http::field::expect], "100-continue");
}

StreamedRequestBody::StreamedRequestBody(Connection& conn, RequestParser&& header,
                                         std::uint64_t limit, bool expects_continue)
    : conn_(conn),
      parser_(std::move(header)),
      limit_(limit),
      expects_continue_(expects_continue),
      piece_(std::make_unique<char[]>(kStreamRead)) {
  parser_.body_limit(limit);
  parser_.eager(true);
}

asio::awaitable<std::string_view> StreamedRequestBody::next() {
  if (failed_) fail();
  if (parser_.is_done()) co_return std::string_view();
  auto& buffer = conn_.buffer();
  if (!begun_) {
    begun_ = true;
    if (auto length = parser_.content_length(); length && *length > limit_) fail();
    if (expects_continue_) {
      conn_.enter(Phase::Body, conn_.limits().body_progress);
      const error_code ec = co_await write_continue(conn_);
      conn_.enter_untimed(Phase::Handling);
      if (ec) fail(true);
    }
  }
  for (;;) {
    auto& body = parser_.get().body();
    body.data = piece_.get();
    body.size = kStreamRead;
    body.more = true;
    if (buffer.size() > 0) {
      error_code ec;
      const std::size_t n = parser_.put(buffer.data(), ec);
      buffer.consume(n);
      const std::size_t got = kStreamRead - parser_.get().body().size;
      if (ec == beast_http::error::need_buffer || ec == beast_http::error::need_more) ec = {};
      if (ec) fail();
      if (got > 0) co_return std::string_view(piece_.get(), got);
      if (parser_.is_done()) co_return std::string_view();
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
  if (client_lost) conn_.cancel_request();
  throw BodyReadError("the request body could not be read");
}

}  // namespace qm::http::detail

#pragma once
// The reading side of the HTTP server's codec: a request taken off a
// connection into a parser, header first (the guard and the route's body
// limit are decided before the body is read), then a body read whole; the
// chunk-line and trailer limits that the parser does not keep itself; and the
// refusal of a request that cannot be read. Runs on the connection's strand,
// inside its coroutine. A route that reads its body itself gets a
// StreamedRequestBody.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "http/http_types.h"
#include "http/request_body.h"

namespace qm::http::detail {

class Connection;

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;
using BodyParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// The largest header, and the largest trailer section of a chunked body.
inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// The text of a 413 refusal, for a body over the route's limit.
inline constexpr std::string_view kTooLarge =
    "Failed to buffer the request body: length limit exceeded";

// One request as it is read: its parser (the header, and the body unless the
// route streams it), the limit of a route that reads its body itself, and the
// header's own fields of a chunked request, by address: a trailer field is
// inserted beside the header's field of its name, so only identity tells them
// apart.
struct IncomingRequest {
  RequestParser parser;
  std::optional<std::uint64_t> streamed_limit;
  std::vector<const void*> header_fields;

  IncomingRequest();
  // Notes the header's fields, before a chunked body is read.
  void note_header_fields();
  // The request for the handler, without trailer fields: the guard judged the
  // header alone, so they are dropped rather than believed.
  HttpRequest release();
};

// Feeds buffered and newly read bytes to the parser until it has the header
// (or, with `body`, the whole request). Enforces the chunk-line and trailer
// limits, reported as bad_chunk and header_limit.
boost::asio::awaitable<boost::system::error_code> read_request(Connection& conn,
                                                               RequestParser& parser, bool body);

// How much to read next into `buffer`: reads while waiting for a request start
// small, so that many quiet connections hold little memory; bodies are read in
// larger pieces.
std::size_t read_room(const boost::beast::flat_buffer& buffer, bool body);

// The chunk-line and trailer limits over what the parser left unread in `buffer`.
boost::system::error_code chunk_limits(const boost::beast::flat_buffer& buffer);

// The refusal of a request that could not be read: 431 for a header or trailer
// over its limit, 400 for one the parser refused; nothing when the client
// went away mid-way (the connection just closes).
std::optional<HttpResponse> unreadable_refusal(const boost::system::error_code& ec);

// HTTP/1.1 and "Expect: 100-continue".
bool expects_continue(const HttpRequest& header);

// StreamedRequestBody: the body of a route that reads it itself
// (RouteOptions::streamed_body), taken off the connection only as the handler
// asks (request_body.h). The parser, moved over from the header's before any
// body byte was parsed, decodes chunks and counts the bytes against the
// route's limit; a declared length over it fails the first read without taking
// a byte. "Expect: 100-continue" is answered at that first read, so a refused
// or over-long request never invites its body. Reads have the body-progress
// time; between them the handler runs untimed. A read that loses the client
// sets the request's CancelFlag. Runs on the connection's strand, inside its
// coroutine.
class StreamedRequestBody final : public RequestBody {
 public:
  StreamedRequestBody(Connection& conn, RequestParser&& header, std::uint64_t limit,
                      bool expects_continue);

  // The whole body has been read: the connection may serve another request.
  bool complete() const { return !failed_ && parser_.is_done(); }

  boost::asio::awaitable<std::string_view> next() override;

 private:
  // `client_lost`: the client went away, stalled or the server stops, so
  // nobody reads a reply and the request's work is cancelled. A body over the
  // limit or malformed leaves a client that waits for the handler's refusal:
  // its flag stays clear, or the refusal would be replaced by the reply for
  // abandoned requests.
  [[noreturn]] void fail(bool client_lost = false);

  Connection& conn_;
  BodyParser parser_;
  const std::uint64_t limit_;
  const bool expects_continue_;
  bool begun_ = false;
  bool failed_ = false;
  std::unique_ptr<char[]> piece_;
};

}  // namespace qm::http::detail

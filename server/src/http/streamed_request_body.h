#pragma once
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
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string_view>

#include "http/request_body.h"
#include "http/request_reading.h"

namespace qm::http::detail {

class Connection;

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

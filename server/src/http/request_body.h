#pragma once
// RequestBody: a request's body as its handler reads it, piece by piece. The
// routes that stream their body (uploads) get the frame's reader, which takes
// the body off the connection only as the handler asks for it, within the
// route's body limit; every other route has its body read whole before the
// handler runs, and reading it this way gives that text in one piece.
//
// A piece is valid until the next call. A body that cannot be read whole
// throws BodyReadError: the client went away or stalled, the framing was
// malformed, or the body is longer than the route's limit (a declared length
// over it fails at the first read, before any byte is taken). After a failure
// every call throws again. One reader, one coroutine at a time.
#include <boost/asio/awaitable.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qm::http {

struct BodyReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // The next piece; empty once the body has ended.
  virtual boost::asio::awaitable<std::string_view> next() = 0;
};

// A body already in memory, given as one piece.
class WholeRequestBody final : public RequestBody {
 public:
  explicit WholeRequestBody(std::string_view text) : text_(text) {}
  boost::asio::awaitable<std::string_view> next() override;

 private:
  std::string_view text_;
  bool given_ = false;
};

}  // namespace qm::http

#pragma once
// MultipartReader: the parts of a multipart/form-data request, in order, each
// with its headers and its content as a sequence of pieces, read from the
// request's body as they are asked for (MultipartParser over RequestBody). A
// part's content is never held whole: a caller that writes each piece on
// holds one piece at a time.
//
//   MultipartReader parts(ctx.body(), boundary);
//   for (;;) {
//     std::optional<PartHeaders> part = co_await parts.next_part();
//     if (!part) break;
//     for (;;) {
//       std::string_view piece = co_await parts.next_piece();
//       if (piece.empty()) break;
//       ...
//     }
//   }
//
// Asking for the next part skips what is left of the current one. Every
// failure, of the body's reading too, throws MultipartError.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string_view>

#include "http/multipart_parser.h"
#include "http/request_body.h"

namespace qm::http {

class MultipartReader {
 public:
  MultipartReader(RequestBody& body, std::string_view boundary);

  // The next part's headers; none after the last part.
  boost::asio::awaitable<std::optional<PartHeaders>> next_part();
  // The next piece of the current part's content, valid until the next call;
  // empty at the part's end.
  boost::asio::awaitable<std::string_view> next_piece();

 private:
  // The parser's next step, feeding it from the body as it asks.
  boost::asio::awaitable<MultipartParser::Step> step();

  RequestBody& body_;
  MultipartParser parser_;
  bool in_part_ = false;
  bool ended_ = false;
};

}  // namespace qm::http

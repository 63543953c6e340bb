/*
 * Drives the parser from the request's body: step() feeds it until it yields an event, and the two
 * public calls turn those events into parts and pieces. They share in_part_, which next_part()
 * sets and next_piece() requires.
 */
#include "http/multipart_reader.h"

namespace qm::http {

using Event = MultipartParser::Event;

MultipartReader::MultipartReader(RequestBody& body, std::string_view boundary)
    : body_(body), parser_(boundary) {}

boost::asio::awaitable<MultipartParser::Step> MultipartReader::step() {
  for (;;) {
    MultipartParser::Step s = parser_.next();
    if (s.event != Event::need_more) co_return s;
    std::string_view piece;
    try {
      piece = co_await body_.next();
    } catch (const BodyReadError&) {
      throw MultipartError();
    }
    // An empty piece means the end of the body. After finish() the parser yields an event or
    // throws instead of asking for more, so this loop ends.
    if (piece.empty()) {
      parser_.finish();
    } else {
      parser_.feed(piece);
    }
  }
}

boost::asio::awaitable<std::optional<PartHeaders>> MultipartReader::next_part() {
  while (!ended_) {
    const MultipartParser::Step s = co_await step();
    switch (s.event) {
      case Event::part:
        in_part_ = true;
        co_return parser_.headers();
      case Event::end:
        ended_ = true;
        in_part_ = false;
        break;
      case Event::part_end:
        in_part_ = false;
        break;
      case Event::content:
      case Event::need_more:
        break;  // the rest of a part the caller did not read
    }
  }
  co_return std::nullopt;
}

boost::asio::awaitable<std::string_view> MultipartReader::next_piece() {
  // Without this test a call between parts would swallow the next part's opening event.
  if (!in_part_) co_return std::string_view();
  const MultipartParser::Step s = co_await step();
  if (s.event == Event::content) co_return s.content;
  // part_end: the next part comes with next_part(). (The parser gives no other
  // event inside a part.)
  in_part_ = false;
  co_return std::string_view();
}

}  // namespace qm::http

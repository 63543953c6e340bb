#pragma once
// MultipartParser: the byte-level reader of a multipart/form-data body, fed in
// pieces of any size and pulled for what they make: the start of a part (its
// headers), pieces of its content, its end, the end of the body. A delimiter
// split across two pieces is found all the same; content is handed out as soon
// as it cannot be the start of a delimiter, so the parser holds at most one
// piece plus a delimiter's length, plus one part's header block (at most
// 16 KiB). The preamble before the first delimiter and the epilogue after the
// last are ignored. Every failure is one MultipartError with one fixed text,
// whatever its cause (a body cut short, a header block too long or malformed,
// text after a delimiter); no I/O, one caller at a time.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http/multipart_headers.h"

namespace qm::http {

inline constexpr std::string_view kMultipartErrorText =
    "Error parsing `multipart/form-data` request";

struct MultipartError : std::runtime_error {
  MultipartError() : std::runtime_error(std::string(kMultipartErrorText)) {}
};

class MultipartParser {
 public:
  // `boundary` as multipart_boundary gives it (1 to 70 characters).
  explicit MultipartParser(std::string_view boundary);

  static constexpr std::size_t kHeaderBlockLimit = 16 * 1024;

  enum class Event {
    need_more,  // feed() more, or finish() at the end of the body
    part,       // a part begins: headers()
    content,    // a piece of the current part: the view given with it
    part_end,   // the current part has ended
    end,        // the closing delimiter was read; nothing more comes
  };
  struct Step {
    Event event;
    std::string_view content;  // for Event::content; valid until the next feed()
  };

  // The next thing the fed bytes make. Throws MultipartError.
  Step next();
  // More of the body. Only after next() asked for it.
  void feed(std::string_view bytes);
  // The body has ended: what is still open becomes an error at the next next().
  void finish() { finished_ = true; }

  const PartHeaders& headers() const { return headers_; }

 private:
  enum class State { preamble, after_delimiter, headers, content, done };

  std::string delimiter_;  // CRLF "--" boundary
  std::string buf_;
  std::size_t pos_ = 0;
  State state_ = State::preamble;
  bool finished_ = false;
  PartHeaders headers_;
};

}  // namespace qm::http

#include "http/multipart_parser.h"

namespace qm::http {

namespace {
// Spaces and tabs a sender may put between a delimiter and its line end.
constexpr std::size_t kPaddingLimit = 1024;
}  // namespace

MultipartParser::MultipartParser(std::string_view boundary)
    : delimiter_("\r\n--" + std::string(boundary)),
      // The first delimiter may open the body without a line end before it: one
      // is put in front, so that every delimiter is found the same way.
      buf_("\r\n") {}

void MultipartParser::feed(std::string_view bytes) {
  if (state_ == State::done) return;  // the epilogue is not kept
  buf_.erase(0, pos_);
  pos_ = 0;
  buf_.append(bytes);
}

MultipartParser::Step MultipartParser::next() {
  for (;;) {
    const std::string_view avail = std::string_view(buf_).substr(pos_);
    switch (state_) {
      case State::preamble:
      case State::content: {
        const auto at = avail.find(delimiter_);
        if (at == std::string_view::npos) {
          if (finished_) throw MultipartError();
          // The last bytes may begin a delimiter that the next piece completes.
          const std::size_t keep = delimiter_.size() - 1;
          const std::size_t safe = avail.size() > keep ? avail.size() - keep : 0;
          pos_ += safe;
          if (state_ == State::content && safe > 0) return {Event::content, avail.substr(0, safe)};
          return {Event::need_more, {}};
        }
        if (state_ == State::content && at > 0) {
          pos_ += at;
          return {Event::content, avail.substr(0, at)};
        }
        pos_ += at + delimiter_.size();
        const bool ended_part = state_ == State::content;
        state_ = State::after_delimiter;
        if (ended_part) return {Event::part_end, {}};
        continue;
      }
      case State::after_delimiter: {
        if (avail.size() >= 2 && avail.substr(0, 2) == "--") {
          state_ = State::done;
          buf_.clear();
          pos_ = 0;
          return {Event::end, {}};
        }
        const auto eol = avail.find("\r\n");
        if (eol == std::string_view::npos) {
          if (finished_ || avail.size() > kPaddingLimit) throw MultipartError();
          for (char c : avail) {
            if (c != ' ' && c != '\t' && c != '\r' && c != '-') throw MultipartError();
          }
          return {Event::need_more, {}};
        }
        for (char c : avail.substr(0, eol)) {
          if (c != ' ' && c != '\t') throw MultipartError();
        }
        pos_ += eol + 2;
        state_ = State::headers;
        continue;
      }
      case State::headers: {
        std::size_t block_end = 0;
        std::size_t skip = 0;
        if (avail.substr(0, 2) == "\r\n") {
          skip = 2;  // no header fields at all
        } else {
          const auto at = avail.find("\r\n\r\n");
          if (at == std::string_view::npos) {
            if (finished_ || avail.size() > kHeaderBlockLimit + 4) throw MultipartError();
            return {Event::need_more, {}};
          }
          block_end = at + 2;
          skip = at + 4;
        }
        if (block_end > kHeaderBlockLimit) throw MultipartError();
        if (!parse_part_headers(avail.substr(0, block_end), headers_)) throw MultipartError();
        pos_ += skip;
        state_ = State::content;
        return {Event::part, {}};
      }
      case State::done:
        return {Event::end, {}};
    }
  }
}

}  // namespace qm::http

#pragma once
// The multipart reader's fuzz target, shared by the libFuzzer harness
// (multipart_fuzzer.cpp, clang builds with QM_FUZZ) and the seed-corpus test
// of the normal build. The first byte picks a boundary and a piece size; the
// rest is a multipart/form-data body. It is read twice, whole and fed in
// pieces: both readings must tell the same story (the same parts, headers and
// content, or the same failure), in the order the parser promises. The header
// readers also read the input as a Content-Type value and a header block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/multipart_headers.h"
#include "http/multipart_parser.h"

namespace qm::http::fuzz {

inline void require_multipart(bool ok) {
  if (!ok) std::abort();
}

// The story of one reading: each part's headers and whole content, then "end"
// or "error".
inline std::string read_story(std::string_view boundary, std::string_view body,
                              std::size_t piece) {
  http::MultipartParser parser(boundary);
  std::string story;
  std::size_t fed = 0;
  bool in_part = false;
  std::string content;
  for (int steps = 0;; ++steps) {
    require_multipart(steps < 1'000'000);
    http::MultipartParser::Step step;
    try {
      step = parser.next();
    } catch (const http::MultipartError&) {
      return story + "error";
    }
    switch (step.event) {
      case http::MultipartParser::Event::need_more:
        require_multipart(fed <= body.size());
        if (fed == body.size()) {
          parser.finish();
          fed = body.size() + 1;  // finished: another need_more is a fault
        } else {
          const std::size_t n = std::min(piece, body.size() - fed);
          parser.feed(body.substr(fed, n));
          fed += n;
        }
        break;
      case http::MultipartParser::Event::part: {
        require_multipart(!in_part);
        in_part = true;
        content.clear();
        const http::PartHeaders& h = parser.headers();
        story += "part name=" + h.name.value_or("-") + " file=" + h.filename.value_or("-") +
                 " type=" + h.content_type.value_or("-") + "\n";
        break;
      }
      case http::MultipartParser::Event::content:
        require_multipart(in_part && !step.content.empty());
        content += step.content;
        break;
      case http::MultipartParser::Event::part_end:
        require_multipart(in_part);
        in_part = false;
        story += "content " + std::to_string(content.size()) + ":" + content + "\n";
        break;
      case http::MultipartParser::Event::end:
        require_multipart(!in_part);
        return story + "end";
    }
  }
}

inline int run_multipart_target(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  static const std::string kBoundaries[] = {"b", "----form7MA4YWxkTrZu0gW",
                                            std::string(70, 'z'), "a'()+_,-./:=?"};
  const std::string& boundary = kBoundaries[pick & 3];
  static constexpr std::size_t kPieces[] = {1, 2, 3, 7, 64, 4096};
  const std::size_t piece = kPieces[(pick >> 2) % 6];

  const std::string whole = read_story(boundary, body, body.size() + 1);
  require_multipart(read_story(boundary, body, piece) == whole);

  if (auto b = http::multipart_boundary(body)) require_multipart(!b->empty() && b->size() <= 70);
  http::PartHeaders headers;
  if (http::parse_part_headers(body, headers) && headers.content_type) {
    require_multipart(http::normalized_media_type(*headers.content_type) == headers.content_type);
  }
  return 0;
}

}  // namespace qm::http::fuzz

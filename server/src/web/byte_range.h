#pragma once
// The "range" request header of a file of known size. Only single byte ranges
// are served; a request for several ranges is refused rather than answered with
// a multipart body, which no client of this server asks for. Pure functions.
#include <cstdint>
#include <string_view>

namespace qm::web {

struct ByteRange {
  enum class Kind {
    Whole,          // no usable range: answer the whole file (also for a malformed header)
    Single,         // one satisfiable range: first..last, both inclusive
    Unsatisfiable,  // a well-formed range that lies outside the file
    Multiple,       // more than one range
  };
  Kind kind = Kind::Whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;

  std::uint64_t length() const { return last - first + 1; }
};

// Reads `header` ("bytes=0-99", "bytes=500-", "bytes=-100") against a file of `size`
// bytes. A last position past the end is cut to the end, as clients expect.
ByteRange parse_byte_range(std::string_view header, std::uint64_t size);

}  // namespace qm::web

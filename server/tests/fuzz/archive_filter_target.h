#pragma once
// The tar stream filter's fuzz target, shared by the libFuzzer harness
// (archive_filter_fuzzer.cpp, clang builds with QM_FUZZ) and the seed-corpus
// test of the normal build. The input is the host's stream. The filter must
// give the same bytes and the same verdict however the stream is cut into
// reads; of a stream it accepts, it passes on whole blocks only, and its
// output passes again unchanged: nothing in it would be dropped, changed or
// refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "remote/archive_filter.h"

namespace qm::remote::fuzz {

inline void require(bool ok) {
  if (!ok) std::abort();
}

inline std::pair<std::string, std::optional<std::string>> filter_in_pieces(std::string_view stream,
                                                                           std::size_t piece) {
  ArchiveFilter filter;
  std::string out;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    if (!filter.feed(stream.substr(at, piece), out)) return {out, filter.refusal()};
  }
  return {out, filter.finish()};
}

inline int run_archive_filter_target(const std::uint8_t* data, std::size_t size) {
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  const auto whole = filter_in_pieces(stream, stream.size() + 1);
  const std::size_t piece = size == 0 ? 1 : 1 + std::size_t{data[0]} % 600;
  require(filter_in_pieces(stream, piece) == whole);
  if (whole.second) return 0;
  require(whole.first.size() % 512 == 0);
  const auto again = filter_in_pieces(whole.first, whole.first.size() + 1);
  require(!again.second && again.first == whole.first);
  return 0;
}

}  // namespace qm::remote::fuzz

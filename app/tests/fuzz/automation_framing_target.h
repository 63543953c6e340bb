#pragma once
// The automation endpoint's request framing as a fuzz target, shared by the
// libFuzzer harness (automation_framing_fuzzer.cpp, clang builds with QM_FUZZ)
// and the seed-corpus test of the normal build. The first byte picks how the
// bytes arrive (the size of each read); the rest is what a local peer sends.
// Framing what has arrived after each read must never change its mind: the
// first final answer stands for every longer buffer, a body is exactly the
// bytes its length names, and only a request with the token, a loopback Host
// and no Origin gets one. Any broken invariant aborts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/automation_framing/framing.h"

namespace qm::desktop::automation::fuzz {

inline void require(bool ok) {
  if (!ok) std::abort();
}

inline constexpr std::uint16_t kPort = 48213;
inline constexpr std::string_view kToken = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

inline int run_automation_framing_target(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::size_t kReads[] = {1, 3, 16, 512};
  const std::size_t read = kReads[data[0] & 3];
  const std::string_view sent(reinterpret_cast<const char*>(data + 1), size - 1);

  std::optional<Framed> first_final;
  std::size_t final_at = 0;
  for (std::size_t have = std::min(read, sent.size());; have = std::min(have + read, sent.size())) {
    const Framed f = frame(sent.substr(0, have), kPort, kToken);
    if (first_final) {
      require(f.kind == first_final->kind && f.body == first_final->body);
    } else if (f.kind != Framed::Kind::needMore) {
      first_final = f;
      final_at = have;
    } else {
      require(f.body.empty() && have <= kMaxRequest);
    }
    if (have == sent.size()) break;
  }
  if (!first_final) return 0;

  const auto end = sent.find("\r\n\r\n");
  if (first_final->kind == Framed::Kind::body) {
    require(end != std::string_view::npos);
    const std::string_view header = sent.substr(0, end);
    require(!fromWebPage(header, kPort) && authorised(header, kToken));
    require(contentLength(header) == static_cast<std::int64_t>(first_final->body.size()));
    require(sent.substr(end + 4, first_final->body.size()) == first_final->body);
    require(end + 4 + first_final->body.size() <= kMaxRequest);
    // The body was answered as soon as its last byte came.
    require(final_at < end + 4 + first_final->body.size() + read);
  }
  if (first_final->kind == Framed::Kind::webPage || first_final->kind == Framed::Kind::noToken) {
    require(end != std::string_view::npos);
  }
  return 0;
}

}  // namespace qm::desktop::automation::fuzz

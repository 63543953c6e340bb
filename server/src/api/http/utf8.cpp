/*
 * Checks and repairs text by walking it from the front: a byte below 0x80 is passed on its own,
 * and at any other byte both loops hand the rest to sequence_length. Either its result or `bad` is
 * at least 1, so each step moves forward.
 */
#include "api/http/utf8.h"

namespace qm::api::utf8 {

std::size_t sequence_length(std::string_view text, std::size_t& bad) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t left = text.size();
  unsigned char b0 = p[0];
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i < need && i < left; ++i) {
    unsigned char b = p[i];
    // Only the second byte has a narrowed range. In E0 80 80, `lo` is A0, so the scan stops at i =
    // 1 and `bad` is 1; each 80 left then counts as invalid by itself.
    unsigned char min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) break;
  }
  if (i == need) return need;
  // The bytes accepted so far form the invalid part: E2 82 41 gives 2, and 41 is read afresh.
  bad = i;
  return 0;
}

bool is_valid(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    std::size_t len = sequence_length(text.substr(i), bad);
    if (!len) return false;
    i += len;
  }
  return true;
}

std::string lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t bad = 0;
    std::size_t len = sequence_length(text.substr(i), bad);
    if (len) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      i += bad;
    }
  }
  return out;
}

}  // namespace qm::api::utf8

/*
 * Reads and writes UTF-8 one character at a time. The decoder reports bad input as an invalid step
 * instead of failing, and the validating, escaping and lossy functions walk the text by its steps,
 * each with its own answer to an invalid one. A step is at least one byte long, so these loops end
 * on any input.
 */
#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace qm::base {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

}  // namespace

Utf8Step decode_utf8(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const std::size_t avail = text.size() - pos;
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};

  // The lead byte fixes the length and the allowed range of the second byte
  // (Unicode table 3-7); later bytes are always 80..BF.
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  // C0 and C1 are left out because they could only start a two-byte form of an ASCII character.
  if (in(b0, 0xC2, 0xDF)) {
    need = 2, cp = b0 & 0x1F;
  } else if (in(b0, 0xE0, 0xEF)) {
    need = 3, cp = b0 & 0x0F;
    // After E0, a second byte below A0 would spell a code point under 0x800, which has a shorter
    // form.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (in(b0, 0xF0, 0xF4)) {
    need = 4, cp = b0 & 0x07;
    // The same rule for four bytes: F0 80..8F would spell a code point under 0x10000.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kReplacement, 1, false};
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= avail) return {kReplacement, i, false};
    const unsigned char b = byte(i);
    // i equals the number of bytes accepted so far, so E2 82 41 gives an invalid step of length 2
    // and 41 is decoded next.
    if (i == 1 ? !in(b, lo, hi) : !in(b, 0x80, 0xBF)) return {kReplacement, i, false};
    // Each later byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need, true};
}

std::string escaped_utf8(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const auto step = decode_utf8(bytes, pos);
    if (step.valid) {
      out.append(bytes.substr(pos, step.length));
    } else {
      for (std::size_t i = 0; i < step.length; ++i) {
        const auto c = static_cast<unsigned char>(bytes[pos + i]);
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    pos += step.length;
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto step = decode_utf8(text, pos);
    if (!step.valid) return false;
    pos += step.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    // Source text is mostly ASCII: runs of it are copied whole, eight bytes
    // checked at a time, and only the other bytes are decoded.
    std::size_t run = pos;
    for (std::uint64_t word = 0; run + 8 <= bytes.size(); run += 8) {
      // memcpy allows a read at any alignment, and the mask tests the top bit of all eight bytes,
      // so byte order does not matter.
      std::memcpy(&word, bytes.data() + run, 8);
      // Leaves run at the start of this word; the byte loop below then finds the exact end of the
      // ASCII run.
      if ((word & 0x8080808080808080ULL) != 0) break;
    }
    while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
    out.append(bytes.substr(pos, run - pos));
    pos = run;
    // decode_utf8 needs a byte at pos, so text that ends in ASCII must stop here.
    if (pos == bytes.size()) break;
    const auto step = decode_utf8(bytes, pos);
    if (step.valid) {
      out.append(bytes.substr(pos, step.length));
    } else {
      append_utf8(out, kReplacement);
    }
    pos += step.length;
  }
  return out;
}

// Picking the first range that fits gives the shortest form; U+FFFD takes the three-byte branch
// and becomes EF BF BD.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace qm::base

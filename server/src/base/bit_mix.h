#pragma once
// A 64-bit finaliser: spreads every input bit over the whole word, so keys
// built from sizes, times and string hashes fill a hash table evenly.
#include <cstdint>

namespace qm::base {

inline std::uint64_t mix_bits(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

}  // namespace qm::base

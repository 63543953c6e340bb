#include "cache/cache.h"

namespace qm::cache {

std::string pair_key(std::string_view first, std::string_view second) {
  std::string key = std::to_string(first.size());
  key.reserve(key.size() + 1 + first.size() + second.size());
  key.push_back(':');
  key.append(first);
  key.append(second);
  return key;
}

CacheBudgets split_budget(std::uint64_t total_bytes) {
  // 128-bit products: total × 40 never wraps, and each share is at most the total.
  auto share = [total_bytes](unsigned num, unsigned den) {
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(total_bytes) * num / den);
  };
  return {share(40, 100), share(5, 100), share(3, 10),
          share(15, 100), share(5, 100), share(5, 100)};
}

}  // namespace qm::cache

/*
 * Joins the wall clock in milliseconds to 24 random bits, taken from the kernel or, when that call
 * does not deliver all three bytes, from a generator each thread keeps for itself, so no lock is
 * needed.
 */
#include "base/id.h"

#include <sys/random.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>

namespace qm::base {
namespace {

std::uint32_t random_24_bits() {
  unsigned char bytes[3];
  if (getrandom(bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes)) {
    return (std::uint32_t{bytes[0]} << 16) | (std::uint32_t{bytes[1]} << 8) | bytes[2];
  }
  thread_local std::mt19937 fallback{std::random_device{}()};
  return fallback() & 0xFFFFFF;
}

}  // namespace

std::string new_id() {
  using namespace std::chrono;
  const auto millis =
      duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 1000000;
  char buf[40];
  // Zero padding keeps the suffix six digits wide: 0x2a is written as 00002a.
  int n = std::snprintf(buf, sizeof buf, "%lld-%06x", static_cast<long long>(millis),
                        static_cast<unsigned>(random_24_bits()));
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace qm::base

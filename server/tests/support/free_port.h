#pragma once
#include <cstdint>

namespace qm::testing {

// A port on 127.0.0.1 that was free a moment ago (nothing listens on it).
std::uint16_t free_port();

}  // namespace qm::testing

#pragma once
// Test seam of the tag configurations: how many times each row's build has
// run in this process (the one-time build must make it exactly 1).
#include <cstdint>

#include "index/tags.h"

namespace qm::index::tags::seams {

std::uint64_t config_builds(TagRow row);

}  // namespace qm::index::tags::seams

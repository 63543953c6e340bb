#pragma once
// The page zoom's steps: tenths, kept within 0.5 and 3.0; any value is brought
// onto a tenth by its first step.
#include <algorithm>
#include <cmath>

namespace qm::desktop {

inline double zoomedIn(double z) { return std::min(3.0, std::round(z * 10 + 1) / 10); }
inline double zoomedOut(double z) { return std::max(0.5, std::round(z * 10 - 1) / 10); }

}  // namespace qm::desktop

#pragma once
// The saved tabs, key "openTabs": a list of tab groups front to back, each the
// absolute URL texts of its tabs in tab order, no group empty.
#include <string>
#include <vector>

namespace qm::desktop {

class SettingsStore;

inline constexpr const char* kOpenTabsKey = "openTabs";

using TabGroups = std::vector<std::vector<std::string>>;

// The stored groups without the empty ones; a missing value or one of any
// other shape reads as no groups.
TabGroups readOpenTabs(const SettingsStore& store);
void writeOpenTabs(SettingsStore& store, const TabGroups& groups);

}  // namespace qm::desktop

/*
 * Keeps the open tabs in the settings store as a JSON array of groups, each an array of URL
 * strings. Reading is all or nothing: one wrongly typed entry discards the whole list.
 */
#include "core/shell/open_tabs.h"

#include <nlohmann/json.hpp>

#include "core/settings/settings_store.h"

namespace qm::desktop {

TabGroups readOpenTabs(const SettingsStore& store) {
  const auto text = store.storedJson(kOpenTabsKey);
  if (!text) return {};
  // Malformed text gives a discarded value instead of an exception, and the array test rejects it.
  const auto value = nlohmann::json::parse(*text, nullptr, false);
  if (!value.is_array()) return {};
  TabGroups groups;
  for (const auto& group : value) {
    if (!group.is_array()) return {};
    std::vector<std::string> urls;
    for (const auto& url : group) {
      if (!url.is_string()) return {};
      urls.push_back(url.get<std::string>());
    }
    if (!urls.empty()) groups.push_back(std::move(urls));
  }
  return groups;
}

void writeOpenTabs(SettingsStore& store, const TabGroups& groups) {
  // The replace handler keeps dump() from throwing on invalid UTF-8.
  store.setJson(kOpenTabsKey, nlohmann::json(groups).dump(
                                  -1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace qm::desktop

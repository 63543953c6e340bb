/*
 * Places a window relative to another one, and keeps a single frame in the settings as a JSON
 * array of x, y, width and height.
 */
#include "core/shell/window_frame.h"

#include <nlohmann/json.hpp>

#include "core/settings/settings_store.h"

namespace qm::desktop {

Frame cascade(const Frame& from, const Frame& area, int step) {
  Frame out = from;
  out.x = from.x + step;
  out.y = from.y + step;
  // At step 30, a frame 800 wide at x 900 in an area from 0 to 1600 would end at 1730, so x
  // becomes 0; y is judged separately.
  if (out.x + out.width > area.x + area.width) out.x = area.x;
  if (out.y + out.height > area.y + area.height) out.y = area.y;
  return out;
}

std::optional<Frame> savedFrame(const SettingsStore& store) {
  const auto text = store.storedJson(kFrameKey);
  if (!text) return std::nullopt;
  const auto value = nlohmann::json::parse(*text, nullptr, false);
  if (!value.is_array() || value.size() != 4) return std::nullopt;
  int parts[4];
  for (std::size_t i = 0; i < 4; ++i) {
    if (!value[i].is_number_integer()) return std::nullopt;
    const auto n = value[i].get<std::int64_t>();
    // Checked while still 64 bits wide, since the cast to int could change a larger number.
    if (n < -1000000 || n > 1000000) return std::nullopt;
    parts[i] = static_cast<int>(n);
  }
  if (parts[2] < 1 || parts[3] < 1) return std::nullopt;
  return Frame{parts[0], parts[1], parts[2], parts[3]};
}

void saveFrame(SettingsStore& store, const Frame& frame) {
  const nlohmann::json value = {frame.x, frame.y, frame.width, frame.height};
  store.setJson(kFrameKey, value.dump());
}

}  // namespace qm::desktop

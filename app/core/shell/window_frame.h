#pragma once
// WindowFrame: where a standalone browser window goes. The frame of the window
// that holds the autosave name is kept in the settings under
// kFrameKey; a window opened while another holds the name cascades from the
// last visible browser window: one title-bar step right and down, back to the
// work area's edge when it would leave it. Sizes are kept as they are
// (Wayland ignores positions, so only the size survives there). Plain values.
#include <optional>
#include <string>
#include <string_view>

namespace qm::desktop {

class SettingsStore;

struct Frame {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Frame&) const = default;
};

// The settings key of the saved frame; it carries the autosave name.
inline constexpr std::string_view kFrameKey = "windowFrame Quillmere.browser";

// The frame `step` right and down of `from`, moved back to the work area's left
// or top edge on the axis where it would leave `area`.
Frame cascade(const Frame& from, const Frame& area, int step);

// The saved frame; nothing when none is saved or it is malformed (a size below 1).
std::optional<Frame> savedFrame(const SettingsStore& store);
void saveFrame(SettingsStore& store, const Frame& frame);

}  // namespace qm::desktop

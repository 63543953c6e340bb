#pragma once
// Icons: the images the app makes itself. The status item's glyph is a rounded
// square with three left-aligned lines of unequal length and a small ring in
// its upper right corner, in a 32 x 32 unit square.
//
// It is a symbolic icon: an SVG named "...-symbolic" whose shapes are all
// filled (no strokes), because the desktop recolours a symbolic icon by
// overriding the fill of its shapes with the panel's foreground colour; a
// fixed colour would vanish on a panel of that colour.
#include <filesystem>
#include <optional>
#include <string>

namespace qm::desktop {

struct Icons {
  // The name the tray looks the glyph up by, and its file stem.
  static constexpr const char* kStatusBarName = "quillmere-status-symbolic";

  // The glyph as SVG text, filled in the symbolic grey (#bebebe) that shows
  // where nothing recolours it.
  static std::string statusBarSvg();
  // Writes the glyph as "<kStatusBarName>.svg" into `folder` (made when
  // missing), replacing an older copy whole, and answers the file; nothing
  // when it cannot.
  static std::optional<std::filesystem::path> writeStatusBarIcon(
      const std::filesystem::path& folder);
};

}  // namespace qm::desktop

#pragma once
// Icons: the images the app draws itself. The status item's glyph is a rounded
// square with three left-aligned lines of unequal length and a small ring in
// its upper right corner, stroked in a 32 x 32 unit square.
#include <filesystem>
#include <optional>

typedef struct _cairo cairo_t;

namespace qm::desktop {

struct Icons {
  // Strokes the glyph into `cr`, scaled so the unit square spans `size` pixels,
  // in symbolic grey (#bebebe: no template images here). Without a context it
  // draws nothing and answers false.
  static bool drawStatusBar(cairo_t* cr, double size);
  // Writes the glyph as "quillmere-status.png" of `size` pixels into `folder`
  // (made when missing) and answers the file; nothing when it cannot.
  static std::optional<std::filesystem::path> writeStatusBarPng(const std::filesystem::path& folder,
                                                                int size);
};

}  // namespace qm::desktop

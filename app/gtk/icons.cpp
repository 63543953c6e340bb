#include "gtk/icons.h"

#include <cairo.h>

#include <cmath>

#include "core/file_ops.h"

namespace qm::desktop {

bool Icons::drawStatusBar(cairo_t* cr, double size) {
  if (!cr) return false;
  cairo_save(cr);
  cairo_scale(cr, size / 32.0, size / 32.0);
  cairo_set_source_rgb(cr, 0xbe / 255.0, 0xbe / 255.0, 0xbe / 255.0);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);

  // Rounded square: origin (2.5, 2.5), 27 x 27, corner radius 7.
  const double x = 2.5, y = 2.5, w = 27, h = 27, r = 7;
  cairo_new_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_line_width(cr, 2.4);
  cairo_stroke(cr);

  // Three lines from x = 9.
  cairo_move_to(cr, 9, 11);
  cairo_line_to(cr, 15, 11);
  cairo_move_to(cr, 9, 16);
  cairo_line_to(cr, 19, 16);
  cairo_move_to(cr, 9, 21);
  cairo_line_to(cr, 16, 21);
  cairo_set_line_width(cr, 2.8);
  cairo_stroke(cr);

  // The ring inscribed in the square at (20, 8), 6 x 6.
  cairo_new_sub_path(cr);
  cairo_arc(cr, 23, 11, 3, 0, 2 * M_PI);
  cairo_set_line_width(cr, 2.2);
  cairo_stroke(cr);
  cairo_restore(cr);
  return cairo_status(cr) == CAIRO_STATUS_SUCCESS;
}

std::optional<std::filesystem::path> Icons::writeStatusBarPng(const std::filesystem::path& folder,
                                                              int size) {
  createPrivateDirectories(folder);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  const bool drawn = drawStatusBar(cr, size);
  cairo_destroy(cr);
  const auto file = folder / "quillmere-status.png";
  const bool written =
      drawn && cairo_surface_write_to_png(surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  if (!written) return std::nullopt;
  return file;
}

}  // namespace qm::desktop

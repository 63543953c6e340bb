/*
 * Copies the root window's pixels into a packed string of three bytes each, beside a PNG of the
 * same picture, so that count can search the colours without GDK.
 */
#include "tests/support/screenshot.h"

#include <gtk/gtk.h>

#include <cstdlib>

namespace qm::desktop::testing {

std::size_t Screenshot::count(std::uint32_t rgb, int tolerance) const {
  // Splits 0xRRGGBB into its bytes: 0xff8000 gives 255, 128, 0.
  const int want[3] = {static_cast<int>(rgb >> 16 & 0xff), static_cast<int>(rgb >> 8 & 0xff),
                       static_cast<int>(rgb & 0xff)};
  std::size_t n = 0;
  for (std::size_t i = 0; i + 2 < rgbBytes.size(); i += 3) {
    bool near = true;
    for (std::size_t c = 0; c < 3; ++c) {
      // Plain char may be signed, and a channel of 200 would then read as -56; the cast keeps it
      // in 0 to 255.
      near = near && std::abs(static_cast<unsigned char>(rgbBytes[i + c]) - want[c]) <= tolerance;
    }
    if (near) ++n;
  }
  return n;
}

std::optional<Screenshot> takeScreenshot(const std::string& name) {
  GdkWindow* root = gdk_get_default_root_window();
  if (!root) return std::nullopt;
  const int width = gdk_window_get_width(root);
  const int height = gdk_window_get_height(root);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
  if (!pixbuf) return std::nullopt;
  Screenshot shot;
  shot.width = static_cast<std::size_t>(width);
  shot.height = static_cast<std::size_t>(height);
  std::filesystem::create_directories(QM_UI_ARTIFACTS);
  shot.file = std::filesystem::path(QM_UI_ARTIFACTS) / (name + ".png");
  gdk_pixbuf_save(pixbuf, shot.file.c_str(), "png", nullptr, nullptr);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  shot.rgbBytes.reserve(shot.width * shot.height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Rows can be padded and pixels can carry an alpha byte, so the offset uses stride and
      // channels; copying just three bytes drops both from the result.
      const guchar* p = pixels + y * stride + x * channels;
      shot.rgbBytes.append(reinterpret_cast<const char*>(p), 3);
    }
  }
  g_object_unref(pixbuf);
  return shot;
}

}  // namespace qm::desktop::testing

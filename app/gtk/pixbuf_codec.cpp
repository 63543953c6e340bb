/*
 * Converts between encoded image bytes, cairo image surfaces and GdkPixbuf pictures, entirely in
 * memory. decode() and fromSurface() each hand one owned reference to a PixbufImage, whose
 * destructor drops it, and both encoders go through save(). Failures come back as a null image or
 * an empty optional, with the GError's detail dropped.
 */
#include "gtk/pixbuf_codec.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>

#include <string>

namespace qm::desktop {
namespace {

// Decoded images larger than this many pixels are refused: a small file can
// declare a huge canvas.
constexpr double kMaxPixels = 100e6;

// `keys` and `values` are parallel null-terminated arrays of encoder options, or both null for
// none. An image of another DecodedImage type is refused.
std::optional<std::string> save(const DecodedImage& image, const char* type, char** keys,
                                char** values) {
  const auto* pixbuf = dynamic_cast<const PixbufImage*>(&image);
  if (!pixbuf) return std::nullopt;
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (!gdk_pixbuf_save_to_bufferv(pixbuf->pixbuf(), &buffer, &size, type, keys, values, &error)) {
    g_clear_error(&error);
    return std::nullopt;
  }
  // Built with an explicit length because encoded data can contain zero bytes.
  std::string out(buffer, size);
  g_free(buffer);
  return out;
}

}  // namespace

PixbufImage::~PixbufImage() { g_object_unref(pixbuf_); }
int PixbufImage::width() const { return gdk_pixbuf_get_width(pixbuf_); }
int PixbufImage::height() const { return gdk_pixbuf_get_height(pixbuf_); }

ImageRef PixbufCodec::decode(std::string_view bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  bool tooLarge = false;
  g_signal_connect(loader, "size-prepared",
                   G_CALLBACK(+[](GdkPixbufLoader* l, int w, int h, gpointer flag) {
                     // Multiplied as double because 50000 x 50000 overflows an int. Exactly 10000
                     // x 10000 still passes.
                     if (static_cast<double>(w) * h > kMaxPixels) {
                       *static_cast<bool*>(flag) = true;
                       // The signal comes before the pixels are allocated, so the smaller size
                       // avoids the huge buffer; the flag then discards the result.
                       gdk_pixbuf_loader_set_size(l, 1, 1);
                     }
                   }),
                   &tooLarge);
  GError* error = nullptr;
  const bool written = gdk_pixbuf_loader_write(
      loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
  g_clear_error(&error);
  // The loader is closed even after a failed write, as it must be before its last reference goes.
  // Closing also reports data that ended too early.
  const bool closed = gdk_pixbuf_loader_close(loader, &error);
  g_clear_error(&error);
  // The loader owns this pixbuf, so a reference is taken before the loader is released.
  GdkPixbuf* pixbuf = written && closed && !tooLarge ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // An animation's first frame is its picture.
  if (pixbuf) g_object_ref(pixbuf);
  g_object_unref(loader);
  if (!pixbuf) return nullptr;
  return std::make_shared<PixbufImage>(pixbuf);
}

std::optional<std::string> PixbufCodec::encodePng(const DecodedImage& image) {
  return save(image, "png", nullptr, nullptr);
}

std::optional<std::string> PixbufCodec::encodeJpeg(const DecodedImage& image, int quality) {
  // Must outlive the save() call, since `values` points into it.
  const std::string text = std::to_string(quality);
  char key[] = "quality";
  char* keys[] = {key, nullptr};
  char* values[] = {const_cast<char*>(text.c_str()), nullptr};
  return save(image, "jpeg", keys, values);
}

ImageRef PixbufCodec::fromSurface(cairo_surface_t* surface) {
  if (!surface || cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) return nullptr;
  const int w = cairo_image_surface_get_width(surface);
  const int h = cairo_image_surface_get_height(surface);
  if (w <= 0 || h <= 0) return nullptr;
  // Returns a new reference, so unlike in decode() no extra one is taken.
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, w, h);
  if (!pixbuf) return nullptr;
  return std::make_shared<PixbufImage>(pixbuf);
}

}  // namespace qm::desktop

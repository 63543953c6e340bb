/*
 * Builds PNG bytes in memory for tests that need real image data. noisePng fills an RGBA pixbuf
 * from a fixed seed, so repeated calls of one size start from the same pixels, and gdk-pixbuf
 * encodes them. paddedPng then splices a chunk into such a file, with crc32 covering the chunk's
 * type and data but not its length.
 */
#include "tests/gtk/report_images_fixture.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <array>
#include <cstdint>
#include <random>
#include <stdexcept>

namespace qm::desktop::testing {
namespace {

std::uint32_t crc32(std::string_view bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (const char ch : bytes) c = table[(c ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void putBigEndian(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

}  // namespace

std::string noisePng(int width, int height) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  std::mt19937 random(42);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width * 4; ++x) pixels[y * stride + x] = static_cast<guchar>(random());
  }
  gchar* buffer = nullptr;
  gsize size = 0;
  if (!gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr)) {
    throw std::runtime_error("cannot make a PNG");
  }
  std::string out(buffer, size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return out;
}

std::string paddedPng(const std::string& png, std::size_t size) {
  // IEND is the last 12 bytes; a chunk adds 12 bytes besides its data.
  const std::size_t dataSize = size - png.size() - 12;
  std::string typeAndData = "tEXtComment";
  typeAndData.push_back('\0');
  typeAndData.append(dataSize - 8, 'x');
  std::string chunk;
  putBigEndian(chunk, static_cast<std::uint32_t>(dataSize));
  chunk += typeAndData;
  putBigEndian(chunk, crc32(typeAndData));
  std::string out = png.substr(0, png.size() - 12) + chunk + png.substr(png.size() - 12);
  return out;
}

}  // namespace qm::desktop::testing

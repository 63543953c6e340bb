#pragma once
// PixbufCodec: the problem report's image codec over gdk-pixbuf. Decoding takes
// any format gdk-pixbuf reads; PNG is written without options, JPEG at the
// quality asked. Images are GdkPixbufs, which the report window also shows as
// previews. Any thread: each call works on pixbufs of its own, and a decoded
// pixbuf is never changed afterwards.
#include <cairo.h>

#include "core/report/image_codec.h"

typedef struct _GdkPixbuf GdkPixbuf;

namespace qm::desktop {

class PixbufImage final : public DecodedImage {
 public:
  // Takes over one reference to `pixbuf`.
  explicit PixbufImage(GdkPixbuf* pixbuf) : pixbuf_(pixbuf) {}
  ~PixbufImage() override;
  PixbufImage(const PixbufImage&) = delete;
  PixbufImage& operator=(const PixbufImage&) = delete;
  int width() const override;
  int height() const override;
  GdkPixbuf* pixbuf() const { return pixbuf_; }

 private:
  GdkPixbuf* pixbuf_;
};

class PixbufCodec final : public ImageCodec {
 public:
  ImageRef decode(std::string_view bytes) override;
  std::optional<std::string> encodePng(const DecodedImage& image) override;
  std::optional<std::string> encodeJpeg(const DecodedImage& image, int quality) override;

  // The pixels of an image surface (a web view's snapshot); null when it has none.
  static ImageRef fromSurface(cairo_surface_t* surface);
};

}  // namespace qm::desktop

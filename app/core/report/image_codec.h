#pragma once
// ImageCodec: the port through which a problem report decodes and encodes
// images; the GTK layer's is gdk-pixbuf. Decoded images are opaque to the core
// and also serve as the window's previews.
//
// Methods may run on any thread, several at once, each on images of its own;
// a DecodedImage is not changed after it is made, so it may be read from any
// thread.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm::desktop {

class DecodedImage {
 public:
  virtual ~DecodedImage() = default;
  virtual int width() const = 0;
  virtual int height() const = 0;
};

using ImageRef = std::shared_ptr<const DecodedImage>;

class ImageCodec {
 public:
  virtual ~ImageCodec() = default;
  // Nothing when `bytes` are not an image the codec reads.
  virtual ImageRef decode(std::string_view bytes) = 0;
  virtual std::optional<std::string> encodePng(const DecodedImage& image) = 0;
  // `quality` 0 to 100.
  virtual std::optional<std::string> encodeJpeg(const DecodedImage& image, int quality) = 0;
};

}  // namespace qm::desktop

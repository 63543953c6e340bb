/*
 * Turns a decoded image or an image file into bytes within the size limit, paired with their type
 * and a preview. A file is read and decoded first, then either keeps its own bytes or takes the
 * same encoding path as a decoded image.
 */
#include "core/report/report_images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/files/read_file.h"

namespace qm::desktop {
namespace {

std::optional<std::string> readFile(const std::filesystem::path& file) {
  return readFileBounded(file, kFileReadLimit);
}

}  // namespace

std::optional<std::string> signatureType(std::string_view bytes) {
  if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (bytes.starts_with("\xff\xd8\xff")) return "image/jpeg";
  return std::nullopt;
}

std::optional<EncodedImage> encodeForReport(ImageCodec& codec, const ImageRef& image) {
  if (!image) return std::nullopt;
  if (auto png = codec.encodePng(*image); png && png->size() <= kImageLimit) {
    return EncodedImage{std::move(*png), "image/png", image};
  }
  // A failed encoding counts like one that is too large: either way the next lower quality is
  // tried.
  for (int quality : {85, 70, 50}) {
    if (auto jpeg = codec.encodeJpeg(*image, quality); jpeg && jpeg->size() <= kImageLimit) {
      return EncodedImage{std::move(*jpeg), "image/jpeg", image};
    }
  }
  return std::nullopt;
}

std::optional<EncodedImage> encodeFileForReport(ImageCodec& codec,
                                                const std::filesystem::path& file) {
  auto bytes = readFile(file);
  if (!bytes) return std::nullopt;
  // Decoding precedes the signature check, so a file with a PNG signature that does not decode is
  // refused.
  ImageRef image = codec.decode(*bytes);
  if (!image) return std::nullopt;
  auto type = signatureType(*bytes);
  if (!type || bytes->size() > kImageLimit) return encodeForReport(codec, image);
  return EncodedImage{std::move(*bytes), *type, image};
}

}  // namespace qm::desktop

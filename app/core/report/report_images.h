#pragma once
// The image rules of a problem report: what bytes an attached image sends.
// A decoded image is sent as PNG when that is at most kImageLimit bytes, else
// as the first JPEG (quality 85, 70, 50) that is; a file keeps its own bytes
// when it is a PNG or JPEG of at most kImageLimit bytes and is re-encoded by
// the same rule otherwise. Files larger than kFileReadLimit are not read.
// Pure work on the caller's thread (the model runs it off the main thread).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/report/image_codec.h"

namespace qm::desktop {

inline constexpr std::size_t kImageLimit = 8388608;
inline constexpr std::size_t kFileReadLimit = 64 * 1024 * 1024;

struct EncodedImage {
  std::string data;
  std::string type;  // "image/png" or "image/jpeg"
  ImageRef preview;
};

// The bytes to send for `image`; nothing when no encoding fits.
std::optional<EncodedImage> encodeForReport(ImageCodec& codec, const ImageRef& image);
// The same for an image file; nothing when it cannot be read, is no image or
// fits in no encoding.
std::optional<EncodedImage> encodeFileForReport(ImageCodec& codec,
                                                const std::filesystem::path& file);
// "image/png", "image/jpeg" or nothing, from the signature in the first bytes.
std::optional<std::string> signatureType(std::string_view bytes);

}  // namespace qm::desktop

#include "core/report/report_images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qm::desktop {
namespace {

std::optional<std::string> readFile(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > kFileReadLimit) {
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > kFileReadLimit) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return bytes;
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
  ImageRef image = codec.decode(*bytes);
  if (!image) return std::nullopt;
  auto type = signatureType(*bytes);
  if (!type || bytes->size() > kImageLimit) return encodeForReport(codec, image);
  return EncodedImage{std::move(*bytes), *type, image};
}

}  // namespace qm::desktop

#include "workstreams/artifact_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

namespace qm::workstreams {

namespace {

// Write-back is started for every this many bytes: large enough that the
// disk gets long runs, small enough that little dirty data waits at the end.
constexpr std::uint64_t kWriteBackStep = 8 << 20;
// The most one write call takes. Writes of 2 MiB into a new file ran 4-5x
// slower than cp of the same files on a machine whose memory was full of
// cached pages (the page cache then sizes its blocks of memory by the write);
// pieces of this size, what a copy between files writes, run at cp's speed.
constexpr std::size_t kWritePiece = 64 << 10;

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

std::optional<std::string> upload_extension(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || ext.size() > 10) return std::nullopt;
  for (char c : ext) {
    if (!is_ascii_alnum(c)) return std::nullopt;
  }
  return std::string(ext);
}

std::string random_uuid_hex() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out(32, '0');
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0F];
  }
  return out;
}

bool is_temporary_upload_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() != 1 + 32 + kSuffix.size() || name.front() != '.' || !name.ends_with(kSuffix)) {
    return false;
  }
  for (char c : name.substr(1, 32)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

RemovedUploads remove_unfinished_uploads(const std::filesystem::path& folder,
                                         std::filesystem::file_time_type started) {
  namespace fs = std::filesystem;
  RemovedUploads removed;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    if (!is_temporary_upload_name(path.filename().native())) continue;
    std::error_code entry_ec;
    if (!fs::is_regular_file(it->symlink_status(entry_ec)) || entry_ec) continue;
    const auto changed = fs::last_write_time(path, entry_ec);
    if (entry_ec || changed >= started) continue;
    const auto size = fs::file_size(path, entry_ec);
    if (entry_ec) continue;
    if (fs::remove(path, entry_ec) && !entry_ec) {
      ++removed.files;
      removed.bytes += size;
    }
  }
  return removed;
}

ArtifactFile::ArtifactFile(const std::filesystem::path& folder)
    : folder_(folder), temporary_(folder / ("." + random_uuid_hex() + ".tmp")) {
  // O_EXCL: a fresh random name that exists is not ours to overwrite.
  fd_.reset(::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd_) throw_errno("creating the upload's temporary file");
}

ArtifactFile::~ArtifactFile() {
  if (finished_) return;
  fd_.reset();
  std::error_code ignored;
  std::filesystem::remove(temporary_, ignored);
}

void ArtifactFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), std::min(bytes.size(), kWritePiece));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("writing the upload");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
  if (size_ - written_back_ >= kWriteBackStep) {
    // Only starts the writing and does not wait for it; a failure here is
    // found again by the flush in finish().
    ::sync_file_range(fd_.get(), static_cast<off_t>(written_back_),
                      static_cast<off_t>(size_ - written_back_), SYNC_FILE_RANGE_WRITE);
    written_back_ = size_;
  }
}

std::string ArtifactFile::finish(const std::optional<std::string>& extension) {
  if (::fdatasync(fd_.get()) != 0) throw_errno("flushing the upload to disk");
  if (::close(fd_.release()) != 0) throw_errno("closing the upload");
  std::string name = random_uuid_hex();
  if (extension) name += "." + *extension;
  const std::filesystem::path stored = folder_ / name;
  if (::rename(temporary_.c_str(), stored.c_str()) != 0) throw_errno("finalizing the upload");
  finished_ = true;
  return name;
}

void ArtifactFile::sync_folder(const std::filesystem::path& folder) {
  const os::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw_errno("opening the artifacts folder");
  if (::fsync(fd.get()) != 0) throw_errno("flushing the artifacts folder to disk");
}

}  // namespace qm::workstreams

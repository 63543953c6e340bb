/*
 * Wraps a POSIX directory stream in a movable owner. Opening by path or from a parent folder
 * yields a descriptor, which one helper turns into a stream or an error code. Reading takes each
 * type from the directory record and stats the entry only when the record gives none.
 */
#include "os/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace qm::os {

namespace {

DIR* as_dir(void* p) { return static_cast<DIR*>(p); }

// Takes over `fd`: on success closedir() on the stream closes it too, on failure it is closed
// here. A negative `fd` reports the errno its open call just left, so nothing may run in between.
void* listing_of(int fd, std::error_code& ec) {
  if (fd < 0) {
    ec.assign(errno, std::system_category());
    return nullptr;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // Saved before close(), which may overwrite errno.
    ec.assign(errno, std::system_category());
    ::close(fd);
  }
  return dir;
}

EntryType type_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::folder;
  if (S_ISLNK(mode)) return EntryType::symlink;
  if (S_ISREG(mode)) return EntryType::regular;
  return EntryType::other;
}

}  // namespace

FolderListing FolderListing::open(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
  return FolderListing(listing_of(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), ec));
}

// Emptying the source leaves one owner, so the stream is closed once.
FolderListing::FolderListing(FolderListing&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)) {}

FolderListing& FolderListing::operator=(FolderListing&& other) noexcept {
  if (this != &other) {
    if (dir_) ::closedir(as_dir(dir_));
    dir_ = std::exchange(other.dir_, nullptr);
  }
  return *this;
}

FolderListing::~FolderListing() {
  if (dir_) ::closedir(as_dir(dir_));
}

int FolderListing::fd() const { return dir_ ? ::dirfd(as_dir(dir_)) : -1; }

FolderListing FolderListing::open_child(const char* name, std::error_code& ec) const {
  ec.clear();
  // On a closed listing fd() is -1, so a relative name fails with EBADF.
  return FolderListing(
      listing_of(::openat(fd(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), ec));
}

std::optional<FolderEntry> FolderListing::next() {
  if (!dir_) return std::nullopt;
  for (;;) {
    const dirent* entry = ::readdir(as_dir(dir_));
    if (entry == nullptr) return std::nullopt;
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    switch (entry->d_type) {
      case DT_DIR:
        return FolderEntry{name, EntryType::folder};
      case DT_LNK:
        return FolderEntry{name, EntryType::symlink};
      case DT_REG:
        return FolderEntry{name, EntryType::regular};
      case DT_UNKNOWN: {
        struct stat st;
        // Without AT_SYMLINK_NOFOLLOW a link would be reported as its target's type.
        if (::fstatat(fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        return FolderEntry{name, type_of_mode(st.st_mode)};
      }
      default:
        return FolderEntry{name, EntryType::other};
    }
  }
}

}  // namespace qm::os

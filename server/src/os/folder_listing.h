#pragma once
// FolderListing: one open folder read entry by entry, for walks that must not
// follow symbolic links and should not stat what the listing already says.
// Entries come in the order the file system gives them; "." and ".." are never
// given. Owns its descriptor; one thread at a time.
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace qm::os {

enum class EntryType { folder, symlink, regular, other };

struct FolderEntry {
  std::string_view name;  // raw bytes; valid until the next call to next()
  EntryType type;         // of the entry itself, never of a link's target
};

class FolderListing {
 public:
  // Opens the folder at `path`, a symbolic link to one included. Sets `ec` and
  // gives a closed listing when it cannot.
  static FolderListing open(const std::filesystem::path& path, std::error_code& ec);

  FolderListing() = default;
  FolderListing(FolderListing&& other) noexcept;
  FolderListing& operator=(FolderListing&& other) noexcept;
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;
  ~FolderListing();

  bool is_open() const { return dir_ != nullptr; }
  // The open folder's descriptor, for *at() calls relative to it; -1 when closed.
  int fd() const;

  // Opens the entry `name` of this folder as a listing, refusing a symbolic
  // link (ELOOP) and anything that is not a folder (ENOTDIR).
  FolderListing open_child(const char* name, std::error_code& ec) const;

  // The next entry; nothing at the end. An entry whose type the listing does
  // not report is looked at without following links, and skipped when that
  // fails (it vanished meanwhile). A read error ends the listing.
  std::optional<FolderEntry> next();

 private:
  explicit FolderListing(void* dir) : dir_(dir) {}
  void* dir_ = nullptr;  // DIR*, kept opaque so callers need no system header
};

}  // namespace qm::os

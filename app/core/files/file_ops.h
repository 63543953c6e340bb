#pragma once
// File operations that never replace what is already there. The app moves the
// user's data between folders (earlier identities, the legacy import); a move
// that overwrote the current copy would lose the newer data.
#include <filesystem>
#include <string>
#include <system_error>

namespace qm::desktop {

// Creates `dir` and its missing parents with mode 0700 (the umask may narrow it).
// An existing folder is left as it is. True when `dir` is a folder afterwards.
bool createPrivateDirectories(const std::filesystem::path& dir);

// Moves a file or folder to `to`, failing with EEXIST when anything is there.
// Across file systems it copies the entry to a temporary name in `to`'s folder,
// renames that in (again never replacing) and then removes the source; so `to`
// appears whole or not at all, and the source goes only once the copy is in place.
std::error_code moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies a file, symbolic link or folder tree to `to` the same way (through a
// temporary name, never replacing); modes and modification times are kept.
// Other kinds of entries (sockets, devices) fail the copy with ENOTSUP.
std::error_code copyNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// How copyFile treats the file it copies.
struct FileCopyRules {
  // A link at `from` is followed to its target; otherwise it fails the copy (ELOOP).
  bool followLink = false;
  // The copy gets the source's mode and times; otherwise mode 0600 and fresh times.
  bool keepModeAndTimes = false;
  // The copy's bytes and metadata reach the disk before the copy returns.
  bool sync = true;
};

// Copies the bytes of the regular file `from` into a new file `to`, never
// replacing anything there (EEXIST) nor following a link at `to`. The bytes go
// through one 64 KiB buffer; an interrupted read or write is repeated and a
// short write continued. The copy is private (0600) while it is written. On a
// failure `to` may hold part of the bytes: callers copy to a name of their own
// and remove it.
std::error_code copyFile(const std::filesystem::path& from, const std::filesystem::path& to,
                         const FileCopyRules& rules);

// True when something exists at `path`, it is a folder, and it lists no entries.
bool isEmptyDirectory(const std::filesystem::path& path);

// Sixteen random bytes as a version-4 UUID in its standard lower-case text form.
std::string randomUuid();

}  // namespace qm::desktop

#pragma once
// Opening a file by a name that came from a request or from git, beneath a
// folder that other programs write to (a checkout). Checking the name first and
// opening it afterwards leaves a gap in which a folder on the way can be
// swapped for a link out of the checkout; here the name is resolved from the
// folder's descriptor in the same step that opens it, so nothing outside the
// folder is ever opened.
//
// Links are followed as long as they stay beneath the folder: a relative link,
// an absolute link naming the folder by its real path or by the path it was
// opened with, and ".." that climbs out and comes straight back in by the
// folder's own name. Anything that leaves is refused with EXDEV.
//
// The kernel resolves the name (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_MAGICLINKS) where it can; where it cannot (no openat2, a seccomp
// filter refusing it, or a link it will not follow beneath, such as an absolute
// one) the name is walked one component at a time with O_NOFOLLOW, reading each
// link and resolving it the same way. Both give the same answers.
//
// A Folder is immutable once opened and may be used from any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "os/unique_fd.h"

namespace qm::os {

class Folder {
 public:
  // Opens `path` as the folder (links in `path` itself are followed: the folder
  // is the caller's choice, only names beneath it are not trusted). Test with
  // operator bool; errno tells why it failed.
  explicit Folder(const std::filesystem::path& path);

  explicit operator bool() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

  // Opens `rel` beneath the folder with `flags` (O_CLOEXEC is always added;
  // O_CREAT is not supported). `rel` must be relative and end in a name, not in
  // "." or ".." (EINVAL otherwise). Gives an empty UniqueFd with errno set on
  // failure; EXDEV when the name leads out of the folder. With O_PATH a final
  // link is followed like any other, never opened itself.
  UniqueFd open(const std::filesystem::path& rel, int flags) const;

 private:
  UniqueFd walk(const std::filesystem::path& rel, int flags) const;

  UniqueFd fd_;
  std::filesystem::path path_;
};

// Test seam: replaces the openat2 system call; nullptr puts the real one back.
// The replacement returns a descriptor or -1 with errno set, as the system call
// does. Setting it forgets that openat2 was found missing.
using Openat2Call = int (*)(int dir_fd, const char* name, std::uint64_t flags,
                            std::uint64_t resolve);
void set_openat2_for_testing(Openat2Call call);

}  // namespace qm::os

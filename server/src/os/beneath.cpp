#include "os/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/path_components.h"
#include "base/path_containment.h"

namespace qm::os {
namespace {

// As the kernel allows for one resolution.
constexpr int kMaxLinks = 40;

int system_openat2(int dir_fd, const char* name, std::uint64_t flags, std::uint64_t resolve) {
#ifdef SYS_openat2
  open_how how{};
  how.flags = flags;
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dir_fd, name, &how, sizeof how));
#else
  (void)dir_fd, (void)name, (void)flags, (void)resolve;
  errno = ENOSYS;
  return -1;
#endif
}

std::atomic<Openat2Call> openat2_call{system_openat2};
// Set once the kernel says it has no openat2, so later opens go straight to the walk.
std::atomic<bool> openat2_missing{false};

UniqueFd fail(int error) {
  errno = error;
  return UniqueFd();
}

// Puts the components of `text` in front of `pending`, in order; empty pieces
// and "." name nothing and are left out.
void push_front_components(std::deque<std::string>& pending, std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t slash = text.find('/', pos);
    if (slash == std::string_view::npos) slash = text.size();
    const std::string_view piece = text.substr(pos, slash - pos);
    if (!piece.empty() && piece != ".") pieces.emplace_back(piece);
    pos = slash + 1;
  }
  pending.insert(pending.begin(), pieces.begin(), pieces.end());
}

std::optional<std::string> read_link(int dir_fd, const std::string& name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir_fd, name.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    if (target.size() >= PATH_MAX) {
      errno = ENAMETOOLONG;
      return std::nullopt;
    }
    target.resize(target.size() * 2);
  }
}

bool same_file(int fd, const std::filesystem::path& path) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

bool is_link(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

Folder::Folder(const std::filesystem::path& path)
    : fd_(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), path_(path) {}

UniqueFd Folder::open(const std::filesystem::path& rel, int flags) const {
  if (!fd_) return fail(EBADF);
  const std::vector<std::string> names = base::path_components(rel);
  if (names.empty()) return fail(ENOENT);
  if (names.front() == "/") return fail(EXDEV);
  if (names.back() == "." || names.back() == "..") return fail(EINVAL);

  if (!openat2_missing.load(std::memory_order_relaxed)) {
    const int fd =
        openat2_call.load()(fd_.get(), rel.c_str(), static_cast<std::uint64_t>(flags | O_CLOEXEC),
                            RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    if (fd >= 0) return UniqueFd(fd);
    switch (errno) {
      case ENOSYS:
        openat2_missing.store(true, std::memory_order_relaxed);
        break;
      // A seccomp filter that does not know the call refuses it with EPERM.
      // EXDEV also covers links the kernel will not follow beneath though they
      // stay inside (absolute ones, a climb out and back in), and EAGAIN a
      // rename racing with "..": the walk settles all three.
      case EPERM:
      case EXDEV:
      case EAGAIN:
        break;
      default:
        return UniqueFd();
    }
  }
  return walk(rel, flags);
}

UniqueFd Folder::walk(const std::filesystem::path& rel, int flags) const {
  std::deque<std::string> pending;
  push_front_components(pending, rel.native());
  // The folders opened below this one, innermost last; ".." pops one, so a
  // climb follows the way actually walked, never a parent swapped in later.
  std::vector<UniqueFd> folders;
  // Levels climbed above this folder by "..". Nothing out there is opened:
  // the following names must spell this folder's own real path back down.
  std::size_t above = 0;
  std::optional<std::vector<std::string>> real_names;
  bool real_names_read = false;
  const auto real = [&]() -> const std::vector<std::string>* {
    if (!real_names_read) {
      real_names_read = true;
      const auto resolved = base::real_path(path_);
      if (resolved && same_file(fd_.get(), *resolved)) {
        real_names = base::path_components(*resolved);
      }
    }
    return real_names ? &*real_names : nullptr;
  };
  const auto current = [&] { return folders.empty() ? fd_.get() : folders.back().get(); };
  int links = 0;

  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == "..") {
      if (above == 0 && !folders.empty()) {
        folders.pop_back();
      } else {
        const auto* names = real();
        if (names == nullptr || above + 1 >= names->size()) return fail(EXDEV);
        ++above;
      }
      continue;
    }
    if (above > 0) {
      if (name != (*real())[real()->size() - above]) return fail(EXDEV);
      --above;
      continue;
    }

    const bool last = pending.empty();
    UniqueFd opened(
        last ? ::openat(current(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC)
             : ::openat(current(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (opened) {
      // O_PATH with O_NOFOLLOW opens a final link itself rather than failing.
      if (!(last && (flags & O_PATH) && is_link(opened.get()))) {
        if (last) return opened;
        folders.push_back(std::move(opened));
        continue;
      }
    } else if (errno != ELOOP && errno != ENOTDIR) {
      return UniqueFd();
    }
    const int open_error = opened ? 0 : errno;
    std::optional<std::string> target = read_link(current(), name);
    if (!target) return fail(open_error != 0 && errno == EINVAL ? open_error : errno);
    if (++links > kMaxLinks) return fail(ELOOP);
    if (target->empty()) return fail(ENOENT);
    if (target->front() != '/') {
      push_front_components(pending, *target);
      continue;
    }
    // An absolute link stays inside only when it names this folder, by its
    // real path or by the path it was opened with (when that still leads here).
    std::optional<std::filesystem::path> inside;
    if (const auto* names = real()) {
      inside = base::strip_path_prefix(*target,
                                       base::path_from_components(names->begin(), names->end()));
      if (!inside && path_.is_absolute()) inside = base::strip_path_prefix(*target, path_);
    }
    if (!inside) return fail(EXDEV);
    folders.clear();
    push_front_components(pending, inside->native());
  }
  // The name ended on a folder (a link to one, or a climb back into it).
  if (above > 0) return fail(EXDEV);
  return UniqueFd(::openat(current(), ".", flags | O_CLOEXEC));
}

void set_openat2_for_testing(Openat2Call call) {
  openat2_call.store(call ? call : system_openat2);
  openat2_missing.store(false);
}

}  // namespace qm::os

/*
 * Moves and copies entries without overwriting. A move is first tried as a rename that refuses an
 * existing destination; across file systems it becomes a copy followed by removing the source.
 * Copies are built under a random hidden name beside the destination and renamed into place by
 * that same refusing rename, so an unfinished tree never has the final name. Errors travel through
 * errno in the low-level helpers and as error codes above them.
 */
#include "core/files/file_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

namespace qm::desktop {
namespace fs = std::filesystem;
namespace {

// Must be called before any other call that can change errno, such as close.
std::error_code lastError() { return {errno, std::generic_category()}; }

// Returns 0, or -1 with errno set, like the system calls it wraps. Callers tell EEXIST and EXDEV
// apart by that errno.
int renameNoReplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: a hard link never replaces a file; a folder
  // is checked first (a race there is left to such file systems).
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return -1;
  // link fails with EEXIST when the name is taken, so no separate check is needed. Folders cannot
  // be hard-linked, hence the lstat and rename below.
  if (!S_ISDIR(st.st_mode)) {
    if (::link(from.c_str(), to.c_str()) != 0) return -1;
    return ::unlink(from.c_str());
  }
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

std::error_code copyTimes(const struct stat& st, const fs::path& to) {
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return lastError();
  return {};
}

std::error_code copyBytes(int in, int out) {
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    if (n == 0) return {};
    // write may take fewer bytes than asked: if 65536 were read and 4096 written, the next turn
    // starts at buf + 4096.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return lastError();
      done += w;
    }
  }
}

// Copies by the entry's own type: lstat does not follow links, so a link inside a tree is
// recreated with the same target text, and the recursion cannot leave the tree through it.
std::error_code copyEntry(const fs::path& from, const fs::path& to) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return lastError();
  // `sync` keeps its default of true, so each file in a tree is synced.
  if (S_ISREG(st.st_mode)) return copyFile(from, to, {.keepModeAndTimes = true});
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(from, ec);
    if (ec) return ec;
    if (::symlink(target.c_str(), to.c_str()) != 0) return lastError();
    return copyTimes(st, to);
  }
  if (S_ISDIR(st.st_mode)) {
    // Private and writable while it fills. The source's mode comes afterwards, since a read-only
    // folder would refuse its entries, and the times come last because adding entries changes
    // them.
    if (::mkdir(to.c_str(), 0700) != 0) return lastError();
    std::error_code ec;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
      ec = copyEntry(it->path(), to / it->path().filename());
      if (ec) return ec;
    }
    if (ec) return ec;
    if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return lastError();
    return copyTimes(st, to);
  }
  return std::make_error_code(std::errc::not_supported);
}

// Staying in the destination's folder keeps the final rename within one file system.
fs::path temporarySibling(const fs::path& to) {
  return to.parent_path() / ("." + to.filename().string() + ".partial-" + randomUuid());
}

}  // namespace

std::error_code copyFile(const fs::path& from, const fs::path& to, const FileCopyRules& rules) {
  // Non-blocking, so a pipe put in the file's place cannot hold the copy.
  const int in = ::open(from.c_str(),
                        O_RDONLY | O_CLOEXEC | O_NONBLOCK | (rules.followLink ? 0 : O_NOFOLLOW));
  if (in < 0) return lastError();
  struct stat st {};
  std::error_code refused;
  // Checked on the open descriptor, so the file examined is the one that is read, even if the name
  // is changed meanwhile.
  if (::fstat(in, &st) != 0) {
    refused = lastError();
  } else if (!S_ISREG(st.st_mode)) {
    refused = std::make_error_code(std::errc::not_supported);
  }
  if (refused) {
    ::close(in);
    return refused;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    const auto ec = lastError();
    ::close(in);
    return ec;
  }
  std::error_code ec = copyBytes(in, out);
  if (!ec && rules.keepModeAndTimes) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::fchmod(out, st.st_mode & 07777) != 0 || ::futimens(out, times) != 0) ec = lastError();
  }
  if (!ec && rules.sync && ::fsync(out) != 0) ec = lastError();
  ::close(in);
  // close can report a delayed write error, so its result counts unless an earlier error is
  // already held.
  if (::close(out) != 0 && !ec) ec = lastError();
  return ec;
}

bool createPrivateDirectories(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  if (dir.has_parent_path() && dir.parent_path() != dir)
    createPrivateDirectories(dir.parent_path());
  // A failure to make a parent shows up here, as mkdir then fails too. EEXIST may mean a file of
  // that name, which the last line settles.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return fs::is_directory(dir, ec);
}

std::error_code copyNoReplace(const fs::path& from, const fs::path& to) {
  struct stat st;
  // Saves a useless copy; the rename below is what refuses an entry that appears in the meantime.
  if (::lstat(to.c_str(), &st) == 0) return std::make_error_code(std::errc::file_exists);
  const fs::path temp = temporarySibling(to);
  std::error_code ec = copyEntry(from, temp);
  if (!ec && renameNoReplace(temp, to) != 0) ec = lastError();
  if (ec) {
    std::error_code ignored;
    fs::remove_all(temp, ignored);
  }
  return ec;
}

std::error_code moveNoReplace(const fs::path& from, const fs::path& to) {
  if (renameNoReplace(from, to) == 0) return {};
  if (errno != EXDEV) return lastError();
  std::error_code ec = copyNoReplace(from, to);
  if (ec) return ec;
  // The copy is in place by now. An error here means the destination is whole but some of the
  // source remains.
  fs::remove_all(from, ec);
  return ec;
}

// A symbolic link to an empty folder gives false, as does a missing path or a folder that cannot
// be read.
bool isEmptyDirectory(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(path, ec))) return false;
  fs::directory_iterator it(path, ec);
  return !ec && it == fs::directory_iterator();
}

std::string randomUuid() {
  unsigned char b[16];
  // If the system call does not deliver all sixteen bytes, each byte is drawn again from
  // random_device.
  if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  // These two bytes carry the version and variant bits: 0xAB becomes 0x4B in the first, 0xFF
  // becomes 0xBF in the second.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 dashes and the terminating zero.
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

}  // namespace qm::desktop

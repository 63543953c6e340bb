/*
 * Takes an exclusive flock on a sibling file of the database and hands the open descriptor to a
 * move-only owner. acquire prepares the folder, checks the path before opening it and the
 * descriptor after, then polls until it gets the lock or its patience runs out. From the final
 * return on, fd_ carries ownership, and -1 means that nothing is held.
 */
#include "store/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "base/os_error.h"
#include "runtime/log.h"
#include "store/database_files.h"
#include "store/open_errors.h"

namespace qm::store {

std::runtime_error os_error(int err, const std::string& context) {
  return std::runtime_error(context + ": " + base::os_error_text(err));
}

std::filesystem::path lock_path_for(const std::filesystem::path& db_path) {
  auto p = db_path;
  // The suffix goes after the whole file name, so a.db and a.sqlite in one folder get different
  // locks.
  p.replace_filename(db_path.filename().string() + ".lock");
  return p;
}

void create_parent_folder(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) throw os_error(ec.value(), "cannot create " + parent.string());
}

DatabaseLock DatabaseLock::acquire(const std::filesystem::path& db_path,
                                   std::chrono::milliseconds patience) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kAskAgain{10};
  create_parent_folder(db_path);
  auto path = lock_path_for(db_path);
  require_regular_or_absent(path);
  // Without blocking: a FIFO put there since the check would wait for a reader.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) {
    throw os_error(errno, "cannot open " + path.string());
  }
  try {
    require_regular_descriptor(fd, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  const auto started = Clock::now();
  bool waiting = false;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, because the logging and close calls below may overwrite errno.
    int err = errno;
    if (err == EINTR) continue;
    // With a patience of 0 this fails on the first refusal, so there is one attempt and no sleep.
    if (err == EWOULDBLOCK && Clock::now() - started < patience) {
      if (!waiting) {
        logging::warn("veld_mark::db",
                      "the database lock is held by another process; waiting up to " +
                          std::to_string(patience.count()) + " ms for it to be let go",
                      {{"lock", path.string()}});
        waiting = true;
      }
      std::this_thread::sleep_for(kAskAgain);
      continue;
    }
    ::close(fd);
    if (err == EWOULDBLOCK) {
      auto folder = db_path.parent_path();
      throw DatabaseInUse(folder.empty() ? db_path : folder);
    }
    throw os_error(err, "cannot lock " + path.string());
  }
  if (waiting) {
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    logging::info("veld_mark::db", "took the database lock after waiting for it",
                  {{"waited_ms", std::to_string(waited.count())}});
  }
  return DatabaseLock(fd, std::move(path));
}

DatabaseLock::~DatabaseLock() { release(); }

DatabaseLock::DatabaseLock(DatabaseLock&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

DatabaseLock& DatabaseLock::operator=(DatabaseLock&& other) noexcept {
  if (this != &other) {
    // Drops the lock held so far; overwriting fd_ first would leave that descriptor open and its
    // lock held.
    release();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

void DatabaseLock::release() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Makes a second call, or the destructor after an explicit release, do nothing instead of
    // closing a number that may have been reused.
    fd_ = -1;
  }
}

}  // namespace qm::store

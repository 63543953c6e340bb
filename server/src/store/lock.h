#pragma once
// DatabaseLock: the open lock file beside the main database ("veld-mark.db.lock"
// for "veld-mark.db"), holding an exclusive flock. Two servers on one database
// would each cache what the other changes, so the second one must not start.
// The lock is held until the object is destroyed (or the process ends); the
// file itself is never deleted. The descriptor is close-on-exec, so no child
// process can keep the lock alive after the server is gone.
//
// A lock found held is asked for again for a short while before the start-up
// gives up: a server killed while it was starting a child leaves a copy of the
// descriptor in that child until its exec, so a restart right after the kill
// can find the lock held for some milliseconds by a process that is already
// going. A live second server still holds it when the wait is over.
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace qm::store {

class DatabaseLock {
 public:
  // How long a held lock is asked for again before the start-up gives up.
  static constexpr std::chrono::milliseconds kPatience{2000};

  // Creates the database's folder, opens or creates the lock file and locks it;
  // while another process holds it, asks again every few milliseconds for up
  // to `patience` (logging once that it waits). Throws DatabaseInUse when the
  // lock is still held then, os_error for anything else.
  static DatabaseLock acquire(const std::filesystem::path& db_path,
                              std::chrono::milliseconds patience = kPatience);

  ~DatabaseLock();
  DatabaseLock(DatabaseLock&& other) noexcept;
  DatabaseLock& operator=(DatabaseLock&& other) noexcept;
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;

  // Closes the file, which releases the lock.
  void release();
  const std::filesystem::path& path() const { return path_; }

 private:
  DatabaseLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// "<db_path>.lock" in the same folder.
std::filesystem::path lock_path_for(const std::filesystem::path& db_path);
// Creates the folder of `path` with its missing parents (0777 before the umask);
// nothing for a bare name. Throws os_error.
void create_parent_folder(const std::filesystem::path& path);
// A system error whose text reads "<context>: <description> (os error N)".
std::runtime_error os_error(int err, const std::string& context);

}  // namespace qm::store

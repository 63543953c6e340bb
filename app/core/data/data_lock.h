#pragma once
// DataLock: the app's hold on the server's lock file ("<database>.lock"), the
// same exclusive, non-blocking flock the running server keeps for its whole
// life. Holding it while the app changes the data files keeps a server started
// meanwhile (by another copy of the app, or from a terminal) out of them; a lock
// already held means such a server runs and the files are not the app's to touch.
#include <filesystem>
#include <optional>

namespace qm::desktop {

class DataLock {
 public:
  enum class Outcome { taken, held, failed };

  // Tries once, creating the lock file when it is missing (as the server does).
  static DataLock tryTake(const std::filesystem::path& lockFile);

  DataLock(DataLock&& other) noexcept;
  DataLock& operator=(DataLock&&) = delete;
  ~DataLock();  // releases

  Outcome outcome() const { return outcome_; }
  bool taken() const { return outcome_ == Outcome::taken; }

  // "<database>.lock" beside the database.
  static std::filesystem::path fileFor(const std::filesystem::path& database);

 private:
  DataLock(int fd, Outcome outcome) : fd_(fd), outcome_(outcome) {}
  int fd_ = -1;
  Outcome outcome_;
};

}  // namespace qm::desktop

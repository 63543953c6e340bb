#pragma once
// The three failures of opening the main database that end the server with a
// status of their own (the app reads the status and does not restart):
//   DatabaseInUse    status 5: another server holds the lock file
//   SchemaTooNew     status 4: a newer build has upgraded the database
//   DatabaseDamaged  status 6: the integrity check failed or SQLite reports corruption
// Their texts go into the log unchanged and never reach an HTTP client.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace qm::store {

class DatabaseInUse : public std::runtime_error {
 public:
  explicit DatabaseInUse(std::filesystem::path folder);
  // The folder of the database (or the database path when it has no folder part).
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

class SchemaTooNew : public std::runtime_error {
 public:
  SchemaTooNew(std::int64_t found, std::int64_t supported);
  std::int64_t found() const { return found_; }
  std::int64_t supported() const { return supported_; }

 private:
  std::int64_t found_;
  std::int64_t supported_;
};

class DatabaseDamaged : public std::runtime_error {
 public:
  explicit DatabaseDamaged(std::string detail);
  const std::string& detail() const { return detail_; }

 private:
  std::string detail_;
};

}  // namespace qm::store

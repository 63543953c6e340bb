#pragma once
// Test fixtures shared by every test executable: temporary folders, running a
// shell command and capturing its output, writing files.
#include <filesystem>
#include <string>

namespace qm::testing {

// A fresh folder under the system temp folder, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

struct CommandResult {
  int exit_code = -1;  // -1 when ended by a signal
  std::string out;     // standard output and standard error, interleaved
};

// Runs `command` with /bin/sh -c, capturing both output streams.
CommandResult run_shell(const std::string& command);
// Runs it and fails the current test (and throws) when it exits non-zero.
std::string run_shell_ok(const std::string& command);

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);
// Single-quotes a text for the shell.
std::string shell_quote(const std::string& text);

}  // namespace qm::testing

#pragma once
// A real git repository in a temporary folder, built with a null global
// configuration, fixed identities and dates and TZ=UTC, so hashes are repeatable.
#include <cstdint>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace qm::testing {

// The largest file the tests let git readers return: the server's default.
inline constexpr std::uint64_t kBlobLimit = 4194304;

// Environment assignments prefixed to every fixture git command.
std::string git_fixture_env(const std::filesystem::path& home);

// Gives git started by the code under test (in this process, not through
// GitRepo) the fixture's null global and system configuration and TZ=UTC, so
// its output matches what the fixture's own git commands print.
void use_fixture_git_environment();

class GitRepo {
 public:
  // Creates `dir` (when missing) and runs git init with "main" as the first branch.
  explicit GitRepo(std::filesystem::path dir, bool init = true);
  const std::filesystem::path& path() const { return dir_; }

  // Runs "git <args>" in the repository (args are shell text); returns stdout with
  // the trailing newline removed. Fails the test when git fails.
  std::string git(const std::string& args) const;
  // The same, returning the result instead of failing.
  CommandResult try_git(const std::string& args) const;

  void write(const std::string& rel, const std::string& content) const;
  // Stages everything and commits; returns the new commit id. Each commit gets a
  // date one minute after the previous one.
  std::string commit_all(const std::string& message);

 private:
  std::filesystem::path dir_;
  int commits_ = 0;
};

}  // namespace qm::testing

/*
 * Runs git through the shell under a fixed environment, so the user's own configuration and
 * identity do not affect results. The GitRepo commands change into the repository and prefix the
 * assignments from git_fixture_env, with the repository's parent folder as HOME;
 * use_fixture_git_environment alters this process instead, for git that it starts itself.
 */
#include "support/git_fixture.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>

namespace qm::testing {

std::string git_fixture_env(const std::filesystem::path& home) {
  return fmt::format(
      "HOME={} GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 TZ=UTC LC_ALL=C "
      "GIT_AUTHOR_NAME=Ada GIT_AUTHOR_EMAIL=ada@example.com "
      "GIT_COMMITTER_NAME=Ada GIT_COMMITTER_EMAIL=ada@example.com ",
      shell_quote(home.string()));
}

void use_fixture_git_environment() {
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

GitRepo::GitRepo(std::filesystem::path dir, bool init) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
  if (init) git("init -q -b main");
}

CommandResult GitRepo::try_git(const std::string& args) const {
  return run_shell(fmt::format("cd {} && {} git {}", shell_quote(dir_.string()),
                               git_fixture_env(dir_.parent_path()), args));
}

// Drops stderr and strips all trailing newlines, so blank lines at the end of the output are lost
// too.
std::string GitRepo::git(const std::string& args) const {
  std::string out =
      run_shell_ok(fmt::format("cd {} && {} git {} 2>/dev/null", shell_quote(dir_.string()),
                               git_fixture_env(dir_.parent_path()), args));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void GitRepo::write(const std::string& rel, const std::string& content) const {
  write_file(dir_ / rel, content);
}

std::string GitRepo::commit_all(const std::string& message) {
  // Counted before the date is built: the first commit is dated 00:01, the 60th 01:00, and the
  // 1440th wraps round to 00:00 of the same day.
  ++commits_;
  // Author and committer dates are both fixed, so ids do not depend on the clock.
  std::string date = fmt::format("2024-01-01T{:02}:{:02}:00Z", (commits_ / 60) % 24, commits_ % 60);
  git("add -A");
  run_shell_ok(fmt::format(
      "cd {} && {} GIT_AUTHOR_DATE={} GIT_COMMITTER_DATE={} git -c commit.gpgsign=false "
      "commit -q --allow-empty -m {}",
      shell_quote(dir_.string()), git_fixture_env(dir_.parent_path()), date, date,
      shell_quote(message)));
  return git("rev-parse HEAD");
}

}  // namespace qm::testing

/*
 * Gives the app's tests a throwaway home, environment tables, a log recorder and small probes of
 * descriptors, processes and files. The recorder is shared between the test and the system log,
 * and its lock lets lines be written on one thread and read on another.
 */
#include "tests/core/support/support.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "support/process_state.h"
#include "support/temp_dir.h"

namespace qm::desktop::testing {
namespace fs = std::filesystem;

HomeFixture::HomeFixture() { fs::create_directories(home); }

Vars HomeFixture::vars() const {
  return {{"HOME", home.string()},
          {"XDG_DATA_HOME", data.string()},
          {"XDG_CACHE_HOME", cache.string()},
          {"XDG_STATE_HOME", state.string()},
          {"XDG_CONFIG_HOME", config.string()}};
}

EnvironmentSnapshot HomeFixture::env(const Vars& extra) const {
  Vars all = vars();
  // Overwrites by name, so `extra` can also redirect HOME or an XDG folder.
  for (const auto& [k, v] : extra) all[k] = v;
  return snapshot(all);
}

EnvironmentSnapshot snapshot(const Vars& vars) {
  return EnvironmentSnapshot(EnvironmentSnapshot::Map(vars.begin(), vars.end()));
}

std::shared_ptr<LogRecorder> LogRecorder::install() {
  auto recorder = std::make_shared<LogRecorder>();
  setSystemLog(recorder);
  return recorder;
}

void LogRecorder::write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> LogRecorder::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool LogRecorder::contains(std::string_view part) const {
  std::lock_guard lock(mu_);
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

std::set<int> openDescriptors() {
  std::set<int> fds;
  // The listing's own descriptor is included. It takes the lowest free number, so sets taken
  // before and after a test still agree when nothing else changed.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    fds.insert(std::stoi(e.path().filename().string()));
  }
  return fds;
}

std::vector<pid_t> groupMembers(pid_t pgid) {
  std::vector<pid_t> members;
  for (const pid_t pid : qm::testing::all_processes()) {
    const auto stat = qm::testing::process_stat(pid);
    // A process can vanish between the listing and this read; it then has no stat and is skipped.
    if (stat && stat->group == pgid) members.push_back(pid);
  }
  return members;
}

void writeScript(const fs::path& path, const std::string& text) {
  qm::testing::write_file(path, text);
  // Replaces the whole mode, leaving 0700 whatever the umask gave.
  fs::permissions(path, fs::perms::owner_all);
}

unsigned fileMode(const fs::path& path) {
  struct stat st;
  // Looks at a symbolic link itself, not its target. A failure gives 0, the same value as a file
  // with no permission bits.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // Drops the file type and keeps the setuid, setgid and sticky bits: 0100755 becomes 0755.
  return st.st_mode & 07777;
}

ino_t inodeOf(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

std::vector<std::string> listNames(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing folder gives an empty list, and an error on the way ends the walk with the names
  // found so far. Sorting follows because directory order is unspecified.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace qm::desktop::testing

/*
 * Gives tests an isolated home directory, a recording system log, and probes of the running
 * system. The home fixture's variables flow through vars() and env() into an environment snapshot,
 * with nothing taken from the real environment. The probes read descriptors and process groups
 * from /proc, and modes, inodes and names from the file system.
 */
#include "tests/core/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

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

// Entries in extra win over the fixture's own, so a test can redirect HOME or one XDG directory
// and keep the rest.
EnvironmentSnapshot HomeFixture::env(const Vars& extra) const {
  Vars all = vars();
  for (const auto& [k, v] : extra) all[k] = v;
  return snapshot(all);
}

EnvironmentSnapshot snapshot(const Vars& vars) {
  return EnvironmentSnapshot(EnvironmentSnapshot::Map(vars.begin(), vars.end()));
}

std::shared_ptr<LogRecorder> LogRecorder::install() {
  auto recorder = std::make_shared<LogRecorder>();
  // The log and the caller share one recorder, so the test can read lines back while code under
  // test still writes.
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

// The descriptor that lists the directory is itself in the set, though it is closed on return.
std::set<int> openDescriptors() {
  std::set<int> fds;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    fds.insert(std::stoi(e.path().filename().string()));
  }
  return fds;
}

// The state field is parsed but not tested, so a zombie that nobody has reaped still counts as a
// member.
std::vector<pid_t> groupMembers(pid_t pgid) {
  std::vector<pid_t> members;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read with plain calls: a process that ends between the listing and the
    // read fails the read with ESRCH, which a stream turns into an exception.
    std::string text;
    const int fd = ::open((e.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) continue;
    text.assign(buf, static_cast<std::size_t>(n));
    // pid (comm) state ppid pgrp ...: comm may hold spaces, so read after the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    // For "42 (a b) S 1 40" the scan starts after the bracket and yields S, 1 and 40, so process
    // 42 belongs to group 40.
    if (std::sscanf(text.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid) members.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return members;
}

void writeScript(const fs::path& path, const std::string& text) {
  qm::testing::write_file(path, text);
  // Mode 0700 lets the owner execute the script; the file has to exist before its mode can be set.
  fs::permissions(path, fs::perms::owner_all);
}

unsigned fileMode(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // Drops the file type bits: 0100700 becomes 0700. A symbolic link reports its own mode, not its
  // target's.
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
  // The error code overloads make a missing directory give an empty list instead of an exception.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified, so sorting lets tests compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace qm::desktop::testing

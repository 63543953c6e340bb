/*
 * Answers questions about processes from the text files under /proc. The stat and status readers
 * go through one helper that gives a whole file or nothing, so a vanished process comes back as an
 * empty optional, which process_ended takes as ended and signal_caught as not catching. Nothing is
 * kept between calls, so an answer holds only for the moment of its read.
 */
#include "support/process_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qm::testing {
namespace {

// A small /proc file read with plain calls, so that a process ending between
// the open and the read gives nothing rather than an exception.
std::optional<std::string> proc_file(pid_t pid, const char* name) {
  const std::string path =
      (pid == 0 ? std::string("/proc/self/") : "/proc/" + std::to_string(pid) + "/") + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // A read that fails midway discards the text gathered so far, so callers never parse half a
  // file.
  if (n < 0) return std::nullopt;
  return text;
}

}  // namespace

std::optional<ProcessStat> process_stat(pid_t pid) {
  const auto text = proc_file(pid, "stat");
  if (!text) return std::nullopt;
  // pid (comm) state ppid pgrp ...: comm may hold spaces and parentheses.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcessStat stat;
  long parent = 0, group = 0;
  if (std::sscanf(text->c_str() + close + 1, " %c %ld %ld", &stat.state, &parent, &group) != 3) {
    return std::nullopt;
  }
  stat.parent = static_cast<pid_t>(parent);
  stat.group = static_cast<pid_t>(group);
  return stat;
}

std::vector<pid_t> all_processes() {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // The whole name has to be digits: "self" parses as 0 and "12ab" stops at 'a', so both are
    // passed over.
    if (pid > 0 && *end == '\0') out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return out;
}

bool process_ended(pid_t pid) {
  const auto stat = process_stat(pid);
  return !stat || stat->state == 'Z';
}

bool signal_caught(int signo, pid_t pid) {
  const auto status = proc_file(pid, "status");
  if (!status) return false;
  const auto at = status->find("\nSigCgt:");
  if (at == std::string::npos) return false;
  // 8 is the length of "\nSigCgt:"; strtoull skips the tab after it. Signal n is bit n - 1, so
  // SIGTERM (15) is bit 14, 0x4000.
  const std::uint64_t mask = std::strtoull(status->c_str() + at + 8, nullptr, 16);
  return (mask >> (signo - 1)) & 1;
}

std::vector<std::string> sanitizer_environment() {
  std::vector<std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

}  // namespace qm::testing

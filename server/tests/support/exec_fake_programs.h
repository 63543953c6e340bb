#pragma once
// Test fixtures for the git command layer: fake programs placed first on PATH,
// and the log lines written while a block runs.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "runtime/log.h"
#include "support/temp_dir.h"

namespace qm::testing {

// Puts `dir` in front of PATH (or makes it the whole PATH) until destroyed.
class ScopedPath {
 public:
  explicit ScopedPath(const std::filesystem::path& dir, bool only = false) {
    const char* old = std::getenv("PATH");
    if (old) old_ = old;
    std::string value = dir.string();
    if (!only && old) value += ":" + old_;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  std::string old_;
};

// Writes an executable shell script named `name` into `dir`.
inline void write_program(const std::filesystem::path& dir, const std::string& name,
                          const std::string& body) {
  const auto path = dir / name;
  qm::testing::write_file(path, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// Collects what the logger writes to standard output while it exists.
class CapturedLog {
 public:
  CapturedLog() {
    logging::init(std::nullopt);
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~CapturedLog() { restore(); }
  // Everything written so far; stops the capture.
  std::string text() {
    restore();
    return qm::testing::read_file(file_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    logging::flush();
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  qm::testing::TempDir dir_;
  std::filesystem::path file_ = dir_ / "log.txt";
  int saved_ = -1;
};

}  // namespace qm::testing

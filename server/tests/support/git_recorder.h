#pragma once
// A `git` that records every call: a script that runs the real git (found on
// PATH when the recorder is made) and writes, per call, its arguments, start
// and end times and exit status. Put its folder first on the PATH of the code
// under test (ScopedPath for this process, "PATH=" + path_value() for a server
// child) to count the git processes a piece of code starts, how many ran at
// once, or with which arguments.
//
// Times are the wall clock read inside the wrapper, around the real git. A
// limiter permit is held from before the wrapper starts until after it ends,
// so the calls' intervals lie inside the permits' and their overlap never
// exceeds what the limiter let through.
//
// hold() makes every call that starts from then on wait, after it is counted
// as started, until release() (or the recorder's end, or 60 s), so a test can
// see how many calls a limiter lets run while others wait, or keep one kind of
// computation running while a test acts around it.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qm::testing {

struct GitCall {
  std::vector<std::string> args;  // as git got them, without the program name
  double started = 0;             // seconds since the epoch
  double ended = 0;
  int exit_status = 0;
};

class GitRecorder {
 public:
  GitRecorder();
  ~GitRecorder();  // releases held calls
  GitRecorder(const GitRecorder&) = delete;
  GitRecorder& operator=(const GitRecorder&) = delete;

  // The folder holding the `git` script.
  const std::filesystem::path& bin_dir() const { return bin_; }
  // bin_dir() followed by the PATH this process has now.
  std::string path_value() const;

  // Calls that have started, finished or not.
  std::size_t started() const;
  // Finished calls, in the order they started.
  std::vector<GitCall> calls() const;

  void hold();
  // Like hold(), for the calls that have `arg` among their arguments only.
  void hold_calls_with(const std::string& arg);
  void release();
  // Calls that have waited for release(), finished or not.
  std::size_t held() const;

  // The most calls that ran at one moment.
  static std::size_t max_overlap(const std::vector<GitCall>& calls);

 private:
  TempDir dir_;
  std::filesystem::path bin_;
};

}  // namespace qm::testing

#pragma once
// Captures the log lines written between construction and text(): standard
// output is redirected and the logger installed with its default filter.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "runtime/log.h"

namespace qm::testing {

class LogCapture {
 public:
  LogCapture() {
    ::testing::internal::CaptureStdout();
    logging::init(std::nullopt);
  }
  ~LogCapture() {
    if (!done_) text();
  }
  std::string text() {
    logging::flush();
    done_ = true;
    return ::testing::internal::GetCapturedStdout();
  }
  // What has been written so far, read from the file standard output goes to
  // without ending the capture. WARN and ERROR lines are written at once, so a
  // test can wait for one as the hook that something happened.
  std::string so_far() const {
    std::error_code ec;
    const auto file = std::filesystem::read_symlink("/proc/self/fd/1", ec);
    if (ec) return {};
    std::ifstream in(file, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  bool done_ = false;
};

}  // namespace qm::testing

#pragma once
// Captures the log lines written between construction and text(): standard
// output is redirected and the logger installed with its default filter.
#include <gtest/gtest.h>

#include <optional>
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

 private:
  bool done_ = false;
};

}  // namespace qm::testing

#pragma once
// A gate for child processes that must keep running until the test lets them
// go (a command that is still running when the test looks, a job that must
// still be busy when it is cancelled). Their shell command waits for a file
// that open() creates; any number of children may wait, before or after the
// opening. The gate opens when it is destroyed, so a failing test leaves no
// child waiting for it.
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace qm::testing {

class ChildGate {
 public:
  ChildGate();
  ~ChildGate();
  ChildGate(const ChildGate&) = delete;
  ChildGate& operator=(const ChildGate&) = delete;

  // A shell command (for /bin/sh -c) that returns once the gate is open.
  std::string wait_command() const;
  void open();

 private:
  TempDir dir_;
  std::filesystem::path file_;
};

}  // namespace qm::testing

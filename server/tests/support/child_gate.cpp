#include "support/child_gate.h"

namespace qm::testing {

ChildGate::ChildGate() : file_(dir_ / "open") {}

ChildGate::~ChildGate() { open(); }

std::string ChildGate::wait_command() const {
  // Polls the file: unlike a pipe, a file lets children that start after the
  // opening pass as well. A gate that is gone (its folder removed) counts as open.
  return "while [ ! -e " + shell_quote(file_.string()) + " ] && [ -d " +
         shell_quote(dir_.path().string()) + " ]; do sleep 0.01; done";
}

void ChildGate::open() {
  if (!std::filesystem::exists(file_)) write_file(file_, "");
}

}  // namespace qm::testing

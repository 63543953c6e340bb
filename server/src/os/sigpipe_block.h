#pragma once
// Writing to a pipe whose reader is gone raises SIGPIPE. The server ignores it
// process-wide, but code that feeds a child must not depend on that: while a
// SigpipeBlock lives, its thread blocks the signal, and on leaving it takes
// back any SIGPIPE the thread caused, so the write fails with EPIPE instead.
// One thread: make and drop it on the thread that writes.
#include <signal.h>

namespace qm::os {

class SigpipeBlock {
 public:
  SigpipeBlock();
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace qm::os

/*
 * Blocks SIGPIPE for the calling thread, then discards what is pending and restores the saved
 * mask.
 */
#include "os/sigpipe_block.h"

#include <pthread.h>
#include <time.h>

namespace qm::os {

namespace {

sigset_t only_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

}  // namespace

SigpipeBlock::SigpipeBlock() {
  sigset_t pipe_only = only_sigpipe();
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous_);
}

SigpipeBlock::~SigpipeBlock() {
  sigset_t pipe_only = only_sigpipe();
  // With SIGPIPE already blocked on entry, a pending one may predate this object, so it is left
  // alone.
  if (!sigismember(&previous_, SIGPIPE)) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace qm::os

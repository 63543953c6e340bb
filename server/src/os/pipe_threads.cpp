#include "os/pipe_threads.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace qm::os {

namespace {

// Writing to a pipe whose reader is gone raises SIGPIPE. The server ignores it
// process-wide, but this thread must not depend on that: it blocks the signal
// for itself while writing and takes back one it caused.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous_);
  }
  ~SigpipeBlock() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    if (!sigismember(&previous_, SIGPIPE)) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t previous_;
};

}  // namespace

void stdin_writer_thread(UniqueFd pipe, std::string bytes) {
  if (pipe) {
    SigpipeBlock block;
    std::size_t done = 0;
    while (done < bytes.size()) {
      const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, INT_MAX);
      ssize_t n = ::write(pipe.get(), bytes.data() + done, chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the child stopped reading (EPIPE) or the pipe broke
      done += static_cast<std::size_t>(n);
    }
    pipe.reset();
  }
  std::string().swap(bytes);
}

std::string drain_thread(UniqueFd pipe) {
  std::string out;
  if (!pipe) return out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(pipe.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  pipe.reset();
  return out;
}

}  // namespace qm::os

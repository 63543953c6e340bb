#include "tests/support/stdout_tee.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace qm::desktop::testing {
namespace {

std::mutex mu;
std::string copies[2];
bool started = false;
struct Stream {
  int fd = -1;
  int in = -1;
  int original = -1;
} streams[2];

void forward(int original, const char* buffer, ssize_t n) {
  ssize_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(original, buffer + done, static_cast<std::size_t>(n - done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += w;
  }
}

// At exit the streams go straight to their originals again, and what is still
// in the pipes is passed on, so the last lines (a summary, a leak report)
// are not lost with the forwarding threads.
void restoreAtExit() {
  for (const Stream& s : streams) {
    if (s.fd < 0) continue;
    ::dup2(s.original, s.fd);
    ::fcntl(s.in, F_SETFL, ::fcntl(s.in, F_GETFL) | O_NONBLOCK);
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(s.in, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      forward(s.original, buffer, n);
    }
  }
}

void tee(Stream& stream, int fd, std::string& copy) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return;
  const int original = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::dup2(pipe[1], fd);  // dup2 clears close-on-exec: children inherit it
  ::close(pipe[1]);
  stream = {fd, pipe[0], original};
  std::thread([in = pipe[0], original, &copy] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(in, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      {
        std::lock_guard lock(mu);
        copy.append(buffer, static_cast<std::size_t>(n));
      }
      forward(original, buffer, n);
    }
  }).detach();
}

}  // namespace

void start_stdout_tee() {
  std::lock_guard lock(mu);
  if (started) return;
  started = true;
  std::fflush(stdout);
  std::fflush(stderr);
  tee(streams[0], STDOUT_FILENO, copies[0]);
  tee(streams[1], STDERR_FILENO, copies[1]);
  std::atexit(restoreAtExit);
}

std::string tee_output() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::lock_guard lock(mu);
  return copies[0] + copies[1];
}

}  // namespace qm::desktop::testing

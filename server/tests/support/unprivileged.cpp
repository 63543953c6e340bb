/*
 * Forks a child that drops root, runs the check and sends its string back through a pipe. The
 * parent trusts that string only when the child exited with 0, so an empty result stays distinct
 * from a failure.
 */
#include "support/unprivileged.h"

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace qm::testing {

namespace {
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
}  // namespace

std::optional<std::string> run_unprivileged(const std::function<std::string()>& check) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(out[0]);
    // Groups first, then the group, then the user: after setuid nothing else may change.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 ||
                             ::setuid(kNobody) != 0 || ::geteuid() == 0)) {
      ::_exit(2);
    }
    // An exception must not leave this block, or the child would go on running the caller's test
    // code as a second process.
    try {
      const std::string result = check();
      std::size_t done = 0;
      while (done < result.size()) {
        const ssize_t n = ::write(out[1], result.data() + done, result.size() - done);
        if (n <= 0) ::_exit(3);
        done += static_cast<std::size_t>(n);
      }
    } catch (...) {
      ::_exit(4);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string result;
  char buf[4096];
  // Read to the end before waitpid: a child with more output than the pipe holds blocks in write
  // until someone reads.
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      result.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return result;
}

}  // namespace qm::testing

#pragma once
// A real ssh server for the tests of SSH sources, made afresh in a temporary
// folder: its own ed25519 host key, a client key and a wrong client key, two
// sshd processes on loopback ports (claimed as reserved_port.h says, since sshd
// cannot bind port 0 and report its port; started as children with "-D -e", never the
// machine's ssh service, never /etc/ssh), and a remote root of scripted
// repositories. The code under test finds ssh by name on PATH, so the harness
// puts a wrapper first on this process's PATH that runs the real ssh with the
// harness's own configuration (ssh reads the passwd home's ~/.ssh, not $HOME);
// rsync's "--rsh=ssh ..." finds the same wrapper.
//
// Host aliases (strict host-key checking everywhere):
//   qm-ok       the first sshd, the client key, the host key known;
//   qm-badkey   the same with another key recorded for the host;
//   qm-newkey   the same with a known_hosts of its own that holds nothing;
//   qm-noauth   the wrong client key;
//   qm-down     a closed port;
//   qm-mute     a listener that never sends its banner;
//   qm-norsync  the second sshd, running commands with a PATH without rsync;
//   qm-greet    the second sshd, printing a greeting line before each command.
//
// Remote repositories under remote_root() (a folder whose name holds a space
// and a "'"): team/api; a and a/b inside it; escape (a link to a repository
// outside the root); worktree (a ".git" file: a linked worktree of team/api);
// it's/repo; hostile (core.fsmonitor, diff.external and hooks that would write
// hostile_marker()); borrowing (objects/info/alternates outside its copy);
// outer with the link outer/inner (absolute) to inner-real, which holds the
// repository inner-real/sub; nested, whose submodule sub and nested repository
// a/b each define a filter driver for their *.txt files that writes
// hostile_marker(), with a file git must read through it; common-link, whose
// folder c holds a ".git" whose commondir is that of the repository outside
// the root that escape links to; specials (made only when the tests run as
// root), which holds what a copy must not keep or must still read: a FIFO at
// .git/index and one at .git/refs/heads/pipe, the character device
// null-device, the set-user-id file tool, the folder shared with its
// set-group-id and sticky bits, and the folder hid of mode 0300 holding the
// submodule sub, whose ".git" is a folder and whose filter driver writes
// hostile_marker().
//
// Not thread-safe; one harness per test. The sshd processes end with it.
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/free_port.h"
#include "support/reserved_port.h"
#include "support/temp_dir.h"

namespace qm::testing {

inline constexpr const char* kSshdBinary = "/usr/sbin/sshd";
inline constexpr const char* kSshdMissing =
    "sshd not found: install openssh-server (scripts/setup.sh does)";

bool sshd_installed();

// In a test body: skips when sshd is missing, or fails when CI is set.
#define QM_REQUIRE_SSHD()                                           \
  do {                                                              \
    if (!::qm::testing::sshd_installed()) {                         \
      if (std::getenv("CI")) FAIL() << ::qm::testing::kSshdMissing; \
      GTEST_SKIP() << ::qm::testing::kSshdMissing;                  \
    }                                                               \
  } while (0)

class SshdHarness {
 public:
  // Everything above, ready: both servers answer with their banner. Throws
  // std::runtime_error when something cannot be made or started.
  SshdHarness();
  ~SshdHarness();
  SshdHarness(const SshdHarness&) = delete;
  SshdHarness& operator=(const SshdHarness&) = delete;

  const std::filesystem::path& folder() const { return tmp_.path(); }
  const std::filesystem::path& remote_root() const { return remote_root_; }
  std::filesystem::path hostile_marker() const { return tmp_ / "hostile-ran"; }
  // A folder outside the remote root, for caches and fixtures of the test.
  std::filesystem::path scratch() const { return tmp_ / "scratch"; }
  pid_t sshd_pid() const { return main_.pid; }

  // The arguments of each local rsync run since the last clear, one entry a run,
  // joined with single spaces.
  std::vector<std::string> rsync_runs() const;
  void clear_rsync_runs() const;

  // While set, an ssh that starts an rsync server writes its pid to `file` and
  // then stalls instead of connecting: a transfer that never ends.
  void stall_rsync(const std::filesystem::path& file) const;
  void release_rsync_stall() const;

 private:
  struct Server {
    pid_t pid = -1;
    std::uint16_t port = 0;
    std::shared_ptr<ReservedPort> claim;  // keeps the port ours while sshd runs
  };
  Server start_sshd(const std::string& name, const std::string& extra_config);
  void write_client_side();
  void make_repositories();
  void make_deep_repositories();
  void make_special_files();

  TempDir tmp_;
  std::filesystem::path remote_root_;
  std::string saved_path_;
  ClosedPort down_;
  int mute_fd_ = -1;
  std::uint16_t mute_port_ = 0;
  Server main_;
  Server forced_;
};

}  // namespace qm::testing

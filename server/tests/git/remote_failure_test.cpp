// Classification of failed remote steps, on outputs of real failing children
// and on the error texts ssh is known to write.
#include <gtest/gtest.h>

#include "git/remote_failure.h"

namespace qm::git {
namespace {

// Outputs built by hand, and one from a real shell, go through classify_ssh_failure, and the
// message is compared along with the status except for the real child, where only the message is.
// The helper always puts "permission denied" in stdout, so every case expected to be offline also
// proves that only stderr is searched. Its status is a raw wait status, by default exit code 255,
// which ssh uses for its own errors. The last test covers ssh_io_failure, which takes a system
// error instead of a child's output.
os::ChildOutput failed(std::string stderr_text, std::int32_t status = 255 << 8) {
  return os::ChildOutput{"ignored stdout: permission denied", std::move(stderr_text), status};
}

// Authentication patterns are tried before host key ones, whatever their order in the text: "Host
// key verification failed.\nPermission denied" is auth_failed. Text that matches neither group is
// offline.
TEST(RemoteFailure, PatternsInOrder) {
  struct Case {
    std::string err;
    SourceStatus status;
    std::string message;
  } cases[] = {
      {"user@h: Permission denied (publickey).\n", SourceStatus::auth_failed,
       "user@h: Permission denied (publickey)."},
      {"Authentication failed.", SourceStatus::auth_failed, "Authentication failed."},
      {"Received disconnect: Too many authentication failures", SourceStatus::auth_failed,
       "Received disconnect: Too many authentication failures"},
      {"No supported authentication methods available", SourceStatus::auth_failed,
       "No supported authentication methods available"},
      {"Host key verification failed.", SourceStatus::host_key_failed,
       "Host key verification failed."},
      {"@@@\nWARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!\n@@@", SourceStatus::host_key_failed,
       "@@@\nWARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!\n@@@"},
      {"Unable to negotiate with h: no matching host key type found.",
       SourceStatus::host_key_failed,
       "Unable to negotiate with h: no matching host key type found."},
      {"ssh: connect to host h port 22: Connection refused", SourceStatus::offline,
       "ssh: connect to host h port 22: Connection refused"},
      {"Host key verification failed.\nPermission denied", SourceStatus::auth_failed,
       "Host key verification failed.\nPermission denied"},
      {"  \n\tspaced out\n  ", SourceStatus::offline, "spaced out"},
      // Only ASCII letters fold: a dotted capital I does not become "i".
      {"PERM\xc4\xb0SSION DENIED", SourceStatus::offline, "PERM\xc4\xb0SSION DENIED"},
      {"rsync: failed https://ada:pw@h/x", SourceStatus::offline,
       "rsync: failed https://ada:***@h/x"},
  };
  for (const Case& c : cases) {
    // The message is the whole stderr with outer whitespace trimmed and inner line breaks kept; a
    // password inside a URL becomes ***, while the user and host stay.
    EXPECT_EQ(classify_ssh_failure("SSH probe", failed(c.err)),
              (SourceFailure{c.message, c.status}))
        << c.err;
  }
}

TEST(RemoteFailure, EmptyOutputNamesTheStepAndHowItEnded) {
  // A raw wait status holds the signal in its low seven bits, the core dump flag in 0x80 and the
  // exit code in the next byte. So 1 << 8 is exit status 1, plain 9 is SIGKILL, and 11 | 0x80 is
  // SIGSEGV with a core dump.
  struct Case {
    std::int32_t status;
    std::string message;
  } cases[] = {
      {255 << 8, "SSH probe failed with exit status: 255"},
      {1 << 8, "SSH probe failed with exit status: 1"},
      {9, "SSH probe failed with signal: 9 (SIGKILL)"},
      {15, "SSH probe failed with signal: 15 (SIGTERM)"},
      {11 | 0x80, "SSH probe failed with signal: 11 (SIGSEGV) (core dumped)"},
  };
  for (const Case& c : cases) {
    // Whitespace alone counts as empty, so the message is made from the step's name and the
    // status; the text in stdout is not used in its place.
    EXPECT_EQ(classify_ssh_failure("SSH probe", failed(" \n", c.status)),
              (SourceFailure{c.message, SourceStatus::offline}));
  }
  // A real child that fails quietly.
  os::Command c;
  c.program = "/bin/sh";
  c.args = {"-c", "exit 255"};
  EXPECT_EQ(classify_ssh_failure("SSH probe", os::run_process(c, 10, false)).message,
            "SSH probe failed with exit status: 255");
}

TEST(RemoteFailure, IoFailuresAreOffline) {
  // The message joins the step, the system's text and the error number; no_such_file_or_directory
  // is ENOENT, which is 2.
  EXPECT_EQ(ssh_io_failure("could not run local tar",
                           std::make_error_code(std::errc::no_such_file_or_directory)),
            (SourceFailure{"could not run local tar: No such file or directory (os error 2)",
                           SourceStatus::offline}));
}

}  // namespace
}  // namespace qm::git

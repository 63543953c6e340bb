// The words and runs of ssh for a source: quoting, the host check, rsync's
// "not found" wording, and ssh_run against a real sshd.
#include <gtest/gtest.h>


#include "remote/rsync_missing.h"
#include "remote/run_labelled.h"
#include "remote/shell_quote.h"
#include "remote/ssh_command.h"
#include "support/sshd_harness.h"
#include "support/temp_dir.h"

namespace qm::remote {
namespace {

using testing::SshdHarness;

// A nullopt host leaves the source without one, which checked_host reports in other words than an
// empty host.
store::Source ssh_source(std::optional<std::string> host, std::string root = "/") {
  store::Source s;
  s.id = 7;
  s.kind = store::SourceKind::ssh;
  s.ssh_host = std::move(host);
  s.root = std::move(root);
  return s;
}

// A single quote cannot be escaped inside single quotes, so the word is closed, the quote is added
// in double quotes and the word is opened again: it's becomes 'it', then "'", then 's', with no
// space between them. An empty string still needs its two quotes, or the word would vanish from
// the command.
TEST(ShellQuote, OneWordWhateverItHolds) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "'it'\"'\"'s'"},
      {"''", "''\"'\"''\"'\"''"},
      {"$(rm -rf /) `x` \"y\" \\z", "'$(rm -rf /) `x` \"y\" \\z'"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(shell_quote(in), want) << in;
    // The local shell reads it back as the same single word.
    EXPECT_EQ(testing::run_shell("printf '%s|' " + shell_quote(in)).out, in + "|") << in;
  }
}

// Only the wording that says the program is absent counts. A closed connection or a failed
// transfer also names rsync but must give false, and so must "rsync:not found", which lacks the
// space after the colon.
TEST(RsyncMissing, BothWordingsInAnyCase) {
  const std::pair<std::string, bool> cases[] = {
      {"bash: line 1: rsync: command not found\nrsync: connection unexpectedly closed", true},
      {"sh: 1: rsync: not found\n", true},
      {"SH: 1: RSYNC: NOT FOUND", true},
      {"zsh: Rsync: Command Not Found", true},
      {std::string("\xff\xfe rsync: not found"), true},  // invalid bytes around it
      {"rsync: connection unexpectedly closed (0 bytes received so far)", false},
      {"rsync error: some files could not be transferred", false},
      {"rsync:not found", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(rsync_missing(text), want) << text;
}

// ssh would read a host with a leading hyphen as an option, and ProxyCommand is an option that
// runs a local command. Spaces, shell signs, a user name before "@", line breaks and bytes outside
// ASCII are refused with the same message.
TEST(CheckedHost, RefusedBeforeAnythingRuns) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "SSH source has no host"},
      {"", "SSH source has an invalid host"},
      {"-oProxyCommand=touch /tmp/x", "SSH source has an invalid host"},
      {"-host", "SSH source has an invalid host"},
      {"host name", "SSH source has an invalid host"},
      {"host;id", "SSH source has an invalid host"},
      {"user@host", "SSH source has an invalid host"},
      {"h\xc3\xa9st", "SSH source has an invalid host"},
      {"h\nost", "SSH source has an invalid host"},
  };
  for (const auto& [host, want] : cases) {
    const auto got = checked_host(ssh_source(host));
    ASSERT_NE(failure_of(got), nullptr) << host.value_or("(none)");
    EXPECT_EQ(*failure_of(got), (SourceFailure{want, SourceStatus::offline}));
    // ssh_run refuses the same way, so nothing is started.
    const auto run = ssh_run(ssh_source(host), "true");
    ASSERT_NE(failure_of(run), nullptr);
    EXPECT_EQ(failure_of(run)->message, want);
  }
  // Inner hyphens, dots, underscores, digits and capitals pass, and the host comes back unchanged.
  for (const char* host : {"qm-ok", "build.example.com", "host_1-2", "A9"}) {
    const auto got = checked_host(ssh_source(host));
    ASSERT_EQ(failure_of(got), nullptr) << host;
    EXPECT_EQ(std::get<std::string>(got), host);
  }
}

// BatchMode keeps ssh from waiting at a prompt, and three unanswered probes 10 s apart end a dead
// connection after about 30 s. The control options keep the run off a shared connection. The
// remote command stays one argument, since the shell on the host is what splits it into words.
TEST(SshCommand, OptionsThenTheHostAfterTheEndOfOptions) {
  const os::Command c = ssh_command("qm-ok", "test -d '/x'");
  EXPECT_EQ(c.program, "ssh");
  EXPECT_EQ(c.args,
            (std::vector<std::string>{"-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "-o",
                                      "ServerAliveInterval=10", "-o", "ServerAliveCountMax=3", "-o",
                                      "ControlMaster=no", "-o", "ControlPath=none", "--", "qm-ok",
                                      "test -d '/x'"}));
  // rsync splits this string into words itself, so each setting is written as one "-oName=value"
  // word. The settings must stay the same as in ssh_command, or the copy and the probe would
  // connect under different rules.
  EXPECT_EQ(rsync_remote_shell(),
            "ssh -oBatchMode=yes -oConnectTimeout=5 -oServerAliveInterval=10 "
            "-oServerAliveCountMax=3 -oControlMaster=no -oControlPath=none");
}

TEST(RunLabelled, RunnerFailuresCarryTheLabel) {
  os::Command missing;
  missing.program = "/nonexistent/qm-no-such-program";
  const auto got = run_labelled("rsync", missing, 5);
  ASSERT_NE(failure_of(got), nullptr);
  EXPECT_EQ(failure_of(got)->status, SourceStatus::offline);
  // Only the start is compared, because the rest is the reason the program could not be started;
  // rfind with position 0 tests for a prefix.
  EXPECT_EQ(failure_of(got)->message.rfind("could not run rsync: ", 0), 0u)
      << failure_of(got)->message;

  os::Command slow;
  slow.program = "/bin/sh";
  // exec puts sleep in the shell's place, so the process stopped at the limit is the sleeper
  // itself and no child of the shell lives on.
  slow.args = {"-c", "exec sleep 30"};
  const auto timed = run_labelled("ssh", slow, 1);
  ASSERT_NE(failure_of(timed), nullptr);
  EXPECT_EQ(*failure_of(timed),
            (SourceFailure{"ssh did not finish within 1s", SourceStatus::offline}));

  // A non-zero exit is not a failure at this level: the output comes back with code 3 and the
  // error text, so the caller can classify it.
  os::Command failing;
  failing.program = "/bin/sh";
  failing.args = {"-c", "echo out; echo err >&2; exit 3"};
  const auto ran = run_labelled("ssh", failing, 5);
  ASSERT_EQ(failure_of(ran), nullptr);  // a finished run is the caller's to read
  EXPECT_EQ(std::get<os::ChildOutput>(ran).exit_code(), 3);
  EXPECT_EQ(std::get<os::ChildOutput>(ran).stderr_bytes, "err\n");
}

// gtest builds a new fixture object for each test, so no test sees another's harness. It is made
// in SetUp, after the check that sshd can be used.
class SshRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE_SSHD();
    harness = std::make_unique<SshdHarness>();
  }
  std::unique_ptr<SshdHarness> harness;
};

TEST_F(SshRunTest, ARootWithAQuoteArrivesAsOneWord) {
  const std::string root = harness->remote_root().string();
  // These two checks guard the test itself: without a quote and a space in the root, a missing
  // shell_quote could go unnoticed.
  ASSERT_NE(root.find('\''), std::string::npos);
  ASSERT_NE(root.find(' '), std::string::npos);
  const auto got = ssh_run(ssh_source("qm-ok", root), "printf '%s|' " + shell_quote(root));
  ASSERT_EQ(failure_of(got), nullptr) << failure_of(got)->message;
  const os::ChildOutput& out = std::get<os::ChildOutput>(got);
  EXPECT_TRUE(out.success()) << out.stderr_bytes;
  EXPECT_EQ(out.stdout_bytes, root + "|");
}

// Each alias's failure, read by the classifier as the probe reads it.
TEST_F(SshRunTest, RefusalsAreClassified) {
  const std::string command = "test -d " + shell_quote(harness->remote_root().string());
  struct Case {
    const char* host;
    SourceStatus status;
    const char* message_part;
  } cases[] = {
      {"qm-noauth", SourceStatus::auth_failed, "Permission denied (publickey)."},
      {"qm-badkey", SourceStatus::host_key_failed, "Host key verification failed."},
      {"qm-down", SourceStatus::offline, "Connection refused"},
  };
  for (const Case& c : cases) {
    const auto got = ssh_run(ssh_source(c.host), command);
    // ssh did run and end here, so ssh_run hands back its output, and the status comes from the
    // classifier alone.
    ASSERT_EQ(failure_of(got), nullptr) << c.host;
    const os::ChildOutput& out = std::get<os::ChildOutput>(got);
    // ssh uses 255 for its own errors, while "test -d" on the host would end with 0 or 1. The code
    // is the same for all three aliases, so only the error text can tell them apart.
    EXPECT_EQ(out.exit_code(), 255) << c.host;
    const SourceFailure f = git::classify_ssh_failure("SSH probe", out);
    EXPECT_EQ(f.status, c.status) << c.host << ": " << f.message;
    EXPECT_NE(f.message.find(c.message_part), std::string::npos) << c.host << ": " << f.message;
  }
}

// ssh's own connect time-out ends the wait: its message says the banner
// exchange timed out (a listener that hung up would read "Connection closed"),
// and the run ends before the runner's own limit would have cut it.
TEST_F(SshRunTest, ASilentListenerEndsAtTheConnectTimeout) {
  // ConnectTimeout=5 is what should end this run.
  const auto got = ssh_run(ssh_source("qm-mute"), "true");
  ASSERT_EQ(failure_of(got), nullptr) << failure_of(got)->message;  // not the runner's 60 s
  const os::ChildOutput& out = std::get<os::ChildOutput>(got);
  EXPECT_EQ(out.exit_code(), 255);
  EXPECT_NE(out.stderr_bytes.find("Connection timed out during banner exchange"), std::string::npos)
      << out.stderr_bytes;
  const SourceFailure f = git::classify_ssh_failure("SSH probe", out);
  EXPECT_EQ(f.status, SourceStatus::offline);
  EXPECT_NE(f.message.find("banner exchange"), std::string::npos) << f.message;
}

}  // namespace
}  // namespace qm::remote

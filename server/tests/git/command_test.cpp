// The git command layer: the option check, the built command, the wrappers'
// results against real repositories, and configuration that must not reach
// the parsers or run programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "git/command.h"
#include "support/exec_fake_programs.h"
#include "support/git_fixture.h"

namespace qm::git {
namespace {

using qm::testing::GitRepo;
using qm::testing::TempDir;
using qm::testing::write_file;
using testing::CapturedLog;
using testing::ScopedPath;
using testing::write_program;

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string refusal_of(std::string_view arg) {
  return check_args({std::string(arg)}).value_or("<allowed>");
}

TEST(CheckArgs, AllowListTable) {
  const char* allowed[] = {
      // Not options at all.
      "", "main", "HEAD~3", "src/-dash", "a=-b",
      // The fixed table.
      "-C", "-c", "-D", "-d", "-M", "-q", "-r", "-s", "-z", "--", "--abbrev-ref", "--all",
      "--batch", "--count", "--end-of-options", "--exclude-standard", "--first-parent", "--git-dir",
      "--is-ancestor", "--left-right", "--name-only", "--no-color", "--numstat", "--others",
      "--porcelain", "--quiet", "--reverse", "--short", "--shortstat", "--symbolic-full-name",
      "--verify", "--version", "--work-tree",
      // The arguments that keep configuration out of diff, show and log.
      "--no-ext-diff", "--no-textconv", "--src-prefix=a/", "--dst-prefix=b/",
      // Valued forms.
      "--format=%H", "--date=iso-strict-local", "--count=1", "--pretty=", "--format=%x00%s=x",
      "-U0", "-U3", "-U1000000", "-n5", "-n100"};
  for (const char* arg : allowed) {
    EXPECT_EQ(check_args({arg}), std::nullopt) << arg;
  }
  const char* refused[] = {"-x",
                           "--output=x",
                           "-p",
                           "-U",
                           "-n",
                           "-Ux",
                           "-U3x",
                           "-U=3",
                           "--format",
                           "--date",
                           "--pretty",
                           "--src-prefix=x/",
                           "--dst-prefix=",
                           "--git-dir=/x",
                           "-c=core.x",
                           "--exec=sh",
                           "--upload-pack=touch",
                           "-C2",
                           "--All",
                           "--batch-command",
                           "--batch=%(objectname)",
                           "---",
                           "-n-1"};
  for (const char* arg : refused) {
    EXPECT_NE(check_args({arg}), std::nullopt) << arg;
  }
}

TEST(CheckArgs, RefusalTextQuotesTheArgumentAndLogsOneEvent) {
  CapturedLog log;
  std::optional<std::string> refusal = check_args({"log", "-x", "--output=y", "--", "f"});
  std::string lines = log.text();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(
      *refusal,
      "refusing to pass \"-x\" to git: a value that begins with '-' is an option, not a revision");
  // Only the first refused argument is reported, with one warning: the value
  // came from a client, so it is the client's mistake.
  EXPECT_EQ(count(lines, "refusing to run git with an unrecognised option"), 1) << lines;
  EXPECT_EQ(count(lines, " WARN "), 1) << lines;
  EXPECT_EQ(count(lines, "ERROR"), 0) << lines;
  EXPECT_NE(lines.find("-x"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("--output"), std::string::npos) << lines;
}

// A refused value as long as a request allows is logged as its prefix and its
// length; the refusal the client gets still names it whole.
TEST(CheckArgs, ALongRefusedValueIsLoggedCutToItsPrefix) {
  const std::string value = "-" + std::string(30000, 'A');
  for (const bool as_revision : {false, true}) {
    SCOPED_TRACE(as_revision ? "revision" : "argument");
    CapturedLog log;
    std::string refusal;
    if (as_revision) {
      try {
        require_revision(value);
      } catch (const GitError& e) {
        refusal = e.what();
      }
    } else {
      refusal = check_args({value}).value_or("");
    }
    const std::string lines = log.text();
    EXPECT_NE(refusal.find(value), std::string::npos);
    EXPECT_EQ(count(lines, "refusing to run git with an unrecognised option"), 1) << lines;
    EXPECT_NE(lines.find("argument=-" + std::string(63, 'A') + "\u2026 (30001 bytes)"),
              std::string::npos)
        << lines.substr(0, 400);
    EXPECT_LT(lines.size(), 400u);
  }
}

TEST(CheckArgs, QuotingOfUnusualCharacters) {
  struct Case {
    std::string arg;
    std::string quoted;
  } cases[] = {
      {"-x", "\"-x\""},
      {"-a\"b\\c", "\"-a\\\"b\\\\c\""},
      {"-t\tr\rn\n", "\"-t\\tr\\rn\\n\""},
      {std::string("-nul\0", 5), "\"-nul\\0\""},
      {"-\x01\x7f", "\"-\\u{1}\\u{7f}\""},
      {"-\xc2\x85", "\"-\\u{85}\""},
      {"-h\xc3\xa9", "\"-h\xc3\xa9\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote_argument(c.arg), c.quoted);
    EXPECT_EQ(refusal_of(c.arg),
              "refusing to pass " + c.quoted +
                  " to git: a value that begins with '-' is an option, not a revision");
  }
}

TEST(GitCommand, FixedPartsComeFirstAndEnvironmentIsSet) {
  const RepoLocation plain{"/w", std::nullopt};
  const RepoLocation linked{"/w", std::filesystem::path("/g")};
  std::vector<std::string> settings;
  for (std::string_view s : GIT_FIXED_SETTINGS) {
    settings.push_back("-c");
    settings.emplace_back(s);
  }
  for (const RepoLocation& loc : {plain, linked}) {
    os::Command c = git_command(loc, {"status", "--porcelain"});
    std::vector<std::string> want = {"-C", "/w"};
    if (loc.git_dir) want.insert(want.end(), {"--git-dir", "/g", "--work-tree", "/w"});
    want.insert(want.end(), settings.begin(), settings.end());
    want.insert(want.end(), {"status", "--porcelain"});
    EXPECT_EQ(c.program, "git");
    EXPECT_EQ(c.args, want);
    EXPECT_FALSE(c.cwd.has_value());
    EXPECT_EQ(c.env_value("GIT_TERMINAL_PROMPT"), "0");
    EXPECT_EQ(c.env_value("GIT_OPTIONAL_LOCKS"), "0");
    EXPECT_EQ(c.env_value("GIT_LITERAL_PATHSPECS"), "1");
  }
  // The first five settings are the classic ones, in their order.
  EXPECT_EQ(settings[1], "core.pager=cat");
  EXPECT_EQ(settings[9], "core.trustctime=false");
  os::Command magic = git_command(plain, {"ls-files"});
  git::allow_pathspec_magic(magic);
  EXPECT_EQ(magic.env_value("GIT_LITERAL_PATHSPECS"), std::nullopt);
}

TEST(GitCommand, EveryBuiltCommandReachesGitWithItsSettingsAndEnvironment) {
  // A fake git that reports what it was given.
  TempDir bin;
  write_program(
      bin.path(), "git",
      "printf '%s\\n' \"$@\"; echo \"prompt=$GIT_TERMINAL_PROMPT locks=$GIT_OPTIONAL_LOCKS "
      "literal=$GIT_LITERAL_PATHSPECS\"\n");
  ScopedPath path(bin.path());
  std::string out = run_ok_in("/tmp", {"status"});
  EXPECT_NE(out.find("core.fsmonitor=false\n"), std::string::npos) << out;
  EXPECT_NE(out.find("color.ui=never\n"), std::string::npos) << out;
  EXPECT_NE(out.find("prompt=0 locks=0 literal=1"), std::string::npos) << out;
}

class GitRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("a.txt", "one\n");
    first = repo.commit_all("first");
    repo.write("a.txt", "one\ntwo\n");
    second = repo.commit_all("second");
  }
  RepoLocation location() const { return {repo.path(), std::nullopt}; }

  TempDir tmp;
  GitRepo repo{tmp / "repo"};
  std::string first, second;
};

TEST_F(GitRepoTest, WrappersInterpretStatusAndOutput) {
  EXPECT_EQ(run_ok(location(), {"rev-parse", "HEAD"}), second + "\n");
  EXPECT_EQ(run_ok_in(repo.path(), {"rev-parse", "HEAD~1"}), first + "\n");
  EXPECT_EQ(run_stdout(location(), {"rev-parse", "HEAD"}), second + "\n");
  EXPECT_EQ(run_stdout_in(repo.path(), {"rev-parse", "--verify", "-q", "nosuch^{commit}"}), "");
  EXPECT_EQ(run_stdout_in(repo.path(), {"log", "-p"}), "") << "a refusal gives empty text";

  // A failure with nothing on stderr names the command.
  try {
    run_ok(location(), {"rev-parse", "--verify", "-q", "nosuch^{commit}"});
    FAIL();
  } catch (const GitError& e) {
    EXPECT_EQ(e.kind(), GitError::Kind::Failed);
    EXPECT_STREQ(e.what(), "git rev-parse --verify -q nosuch^{commit} failed");
  }
  // Otherwise git's own words, trimmed.
  try {
    run_ok_in(repo.path(), {"rev-parse", "--verify", "nosuch^{commit}"});
    FAIL();
  } catch (const GitError& e) {
    EXPECT_STREQ(e.what(), "fatal: Needed a single revision");
  }
  try {
    run_ok(location(), {"log", "--output=/tmp/x"});
    FAIL();
  } catch (const GitError& e) {
    EXPECT_EQ(e.kind(), GitError::Kind::Refused);
  }

  EXPECT_EQ(exit_code_in(repo.path(), {"merge-base", "--is-ancestor", first, second}), 0);
  EXPECT_EQ(exit_code_in(repo.path(), {"merge-base", "--is-ancestor", second, first}), 1);
  EXPECT_EQ(exit_code_in(repo.path(), {"rev-parse", "--verify", "-q", "nosuch"}), 1);
}

TEST_F(GitRepoTest, RequestRevisionsNeverActAsOptions) {
  std::vector<std::string> args = {"log", "--format=%H"};
  EXPECT_THROW(append_revisions(args, {"main", "--output=/tmp/x"}), GitError);
  try {
    require_revision("-x");
    FAIL();
  } catch (const GitError& e) {
    EXPECT_EQ(e.kind(), GitError::Kind::Refused);
    EXPECT_STREQ(e.what(),
                 "refusing to pass \"-x\" to git: a value that begins with '-' is an option, not a "
                 "revision");
  }
  args = {"log", "--format=%H"};
  append_revisions(args, {"main"});
  append_paths(args, {"a.txt"});
  EXPECT_EQ(run_ok(location(), args), second + "\n" + first + "\n");
  // The check looks at every argument, so even a path that begins with "-" is
  // refused rather than trusted to stay behind "--".
  std::vector<std::string> dash_path = {"log"};
  append_paths(dash_path, {"-p"});
  EXPECT_NE(check_args(dash_path), std::nullopt);

  // Paths are literal: a glob names a file called "*.txt", not every text file.
  std::vector<std::string> glob = {"log", "--format=%H"};
  append_paths(glob, {"*.txt"});
  EXPECT_EQ(run_ok(location(), glob), "");
}

TEST_F(GitRepoTest, HostileUserConfigurationDoesNotReachTheParsersOrRunPrograms) {
  const auto marker = tmp / "program-ran";
  write_program(tmp.path(), "hostile",
                "touch " + qm::testing::shell_quote(marker.string()) + "\ncat \"$@\"\n");
  const std::string hostile = (tmp / "hostile").string();
  const auto config = tmp / "hostile.gitconfig";
  write_file(config,
             "[diff]\n\tnoprefix = true\n\tmnemonicPrefix = true\n\tsrcPrefix = SRC/\n"
             "\tdstPrefix = DST/\n\texternal = " +
                 hostile +
                 "\n\tcolorMoved = zebra\n"
                 "[diff \"conv\"]\n\ttextconv = " +
                 hostile +
                 "\n"
                 "[log]\n\tshowSignature = true\n\tdecorate = full\n\tshowRoot = false\n"
                 "[color]\n\tui = always\n\tdiff = always\n"
                 "[core]\n\tfsmonitor = " +
                 hostile + "\n\tpager = " + hostile + "\n");
  repo.write(".gitattributes", "*.txt diff=conv\n");
  repo.write("a.txt", "one\ntwo\nthree\n");  // a working-tree change

  auto run = [&](std::vector<std::string> args) {
    os::Command c = git_command(location(), std::move(args));
    c.set_env("GIT_CONFIG_GLOBAL", config.string());
    os::ChildOutput out = run_git(std::move(c));
    EXPECT_EQ(out.status, 0) << out.stderr_bytes;
    return out.stdout_bytes;
  };
  std::vector<std::string> diff_args = {"diff"};
  diff_args.insert(diff_args.end(), DIFF_SAFETY_ARGS.begin(), DIFF_SAFETY_ARGS.end());
  std::vector<std::string> commit_diff = diff_args;
  append_revisions(commit_diff, {first, second});
  std::vector<std::string> show_args = {"show", "--format=%H"};
  show_args.insert(show_args.end(), DIFF_SAFETY_ARGS.begin(), DIFF_SAFETY_ARGS.end());
  append_revisions(show_args, {second});
  std::vector<std::string> log_args = {"log", "--format=%H"};
  log_args.insert(log_args.end(), LOG_SAFETY_ARGS.begin(), LOG_SAFETY_ARGS.end());

  for (const std::string& out : {run(diff_args), run(commit_diff), run(show_args)}) {
    EXPECT_NE(out.find("diff --git a/a.txt b/a.txt\n"), std::string::npos) << out;
    EXPECT_NE(out.find("--- a/a.txt\n+++ b/a.txt\n"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << "colour codes in " << out;
  }
  EXPECT_EQ(run(log_args), second + "\n" + first + "\n");
  // The first commit still shows what it adds.
  std::vector<std::string> show_root = {"show", "--format=%H"};
  show_root.insert(show_root.end(), DIFF_SAFETY_ARGS.begin(), DIFF_SAFETY_ARGS.end());
  append_revisions(show_root, {first});
  EXPECT_NE(run(show_root).find("+++ b/a.txt\n@@ -0,0 +1 @@\n+one\n"), std::string::npos);
  EXPECT_EQ(run({"status", "--porcelain"}), " M a.txt\n?? .gitattributes\n");
  EXPECT_FALSE(std::filesystem::exists(marker)) << "configuration ran a program";
}

TEST(RunGit, RunnerFailuresAreWordedForTheReply) {
  TempDir empty;
  {
    ScopedPath path(empty.path(), /*only=*/true);
    try {
      run_ok_in("/tmp", {"status"});
      FAIL();
    } catch (const GitError& e) {
      EXPECT_EQ(e.kind(), GitError::Kind::Spawn);
      EXPECT_STREQ(e.what(), "could not run git: No such file or directory (os error 2)");
    }
  }
  CancelFlag flag;
  flag.set();
  runtime::with_cancel_flag(flag, [] {
    try {
      run_ok_in("/tmp", {"status"});
      FAIL();
    } catch (const GitError& e) {
      EXPECT_EQ(e.kind(), GitError::Kind::Cancelled);
      EXPECT_STREQ(e.what(), "git was stopped: the request was abandoned");
    }
  });
  EXPECT_EQ(GIT_LIMITER().available(), 8u) << "a permit was not given back";
}

TEST(RunGit, SignalsAndCredentialsInGitsOutput) {
  TempDir bin;
  write_program(
      bin.path(), "git",
      "case \"$*\" in\n"
      "  *killme*) kill -TERM $$ ;;\n"
      "  *) echo \"fatal: unable to access 'https://ada:s3cr3t@example.com/r.git/': denied\" >&2;"
      " exit 128 ;;\n"
      "esac\n");
  ScopedPath path(bin.path());
  try {
    exit_code_in("/tmp", {"killme"});
    FAIL();
  } catch (const GitError& e) {
    EXPECT_STREQ(e.what(), "git terminated by signal");
  }
  os::ChildOutput out = run_git(git_command_in("/tmp", {"fetch"}));
  EXPECT_EQ(out.stderr_bytes,
            "fatal: unable to access 'https://ada:***@example.com/r.git/': denied\n");
  try {
    run_ok_in("/tmp", {"fetch"});
    FAIL();
  } catch (const GitError& e) {
    EXPECT_STREQ(e.what(), "fatal: unable to access 'https://ada:***@example.com/r.git/': denied");
  }
}

TEST(Redaction, UrlPasswordsAreHidden) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://u:p@h/x", "https://u:***@h/x"},
      {"see 'ssh://git:tok@host:22/r' and http://a:b@c",
       "see 'ssh://git:***@host:22/r' and http://a:***@c"},
      {"https://user@host/x", "https://user@host/x"},
      {"https://host/x?a=b:c@d", "https://host/x?a=b:c@d"},
      {"git@github.com:org/repo.git", "git@github.com:org/repo.git"},
      {"://u:p@h", "://u:p@h"},
      {"https://u:p:q@h", "https://u:***@h"},
      {"no url", "no url"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_url_credentials(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qm::git

#pragma once
// The git command layer. Every git command of the server is built here, so
// every one runs the same way: placed with "-C" (and "--git-dir"/"--work-tree"
// for a linked worktree), with fixed settings that keep user configuration from
// running programs or changing the output the parsers read, with no terminal
// prompt and no optional locks, and with literal pathspecs.
//
// Request data must never act as a git option: check_args refuses any argument
// beginning with "-" that is not on the allow-list, revisions from a request go
// through require_revision and follow "--end-of-options", paths follow "--".
//
// run_git runs a built command under a permit of the current thread's limiter
// (limiter.h) with a 120 s limit and the request's cancel flag; the wrappers
// below it interpret the result. Errors are thrown as GitError, whose text is
// what the request's reply shows.
#include <array>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/api_error.h"
#include "git/limiter.h"
#include "git/location.h"
#include "git/version.h"
#include "os/child_run.h"

namespace qm::git {

using git::RepoLocation;

// A git run that gave no usable result; what() is the text for the reply.
class GitError : public std::runtime_error {
 public:
  enum class Kind {
    Refused,    // an argument could have acted as an option; git never started
    Spawn,      // git could not be started or waited for
    TimedOut,   // killed at the time limit
    Cancelled,  // the request was abandoned
    Failed,     // git ran and failed (run_ok and friends)
  };
  GitError(Kind kind, std::string text) : std::runtime_error(std::move(text)), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// How a handler answers a git run that failed: a refused argument is the
// client's mistake and can never succeed on a retry (400 naming the value);
// anything else is ApiError::Git with the run's text.
ApiError reply_error(const GitError& error);

// Arguments beginning with "-" that may be passed to git as they stand.
inline constexpr auto GIT_ALLOWED_OPTIONS = std::to_array<std::string_view>(
    {"-C", "-c", "-D", "-d", "-M", "-q", "-r", "-s", "-t", "-z", "--", "--abbrev-ref", "--all",
     "--batch", "--count", "--raw", "--diff-merges=first-parent", "--root", "--end-of-options",
     "--exclude-standard", "--first-parent", "--git-dir", "--is-ancestor", "--left-right",
     "--name-only", "--no-color", "--numstat", "--others", "--porcelain", "--quiet", "--reverse",
     "--short", "--shortstat", "--symbolic-full-name", "--verify", "--version", "--work-tree",
     "--parents", "--topo-order",
     // Keep repository configuration from running programs or changing diff
     // headers (diff.noprefix, diff.mnemonicPrefix, diff.srcPrefix, ...).
     "--no-ext-diff", "--no-textconv", "--src-prefix=a/", "--dst-prefix=b/"});

// git refuses a repository it finds by discovery in a folder that is not a
// ".git" (only "--git-dir" may name one). Any folder of a checkout may hold
// what git takes for a repository, brought as plain files by a clone, with a
// configuration that runs programs. Every git run of the server sets it.
inline constexpr std::string_view GIT_SAFE_BARE_REPOSITORY = "safe.bareRepository=explicit";

// Settings passed as "-c" to every built command. The first five fix how git
// talks to the parsers; the rest keep a repository's or user's configuration
// from running programs (core.fsmonitor) or changing output the parsers read,
// and keep git from taking a folder of content for a repository.
// (log.showRoot=false would show a first commit without its diff.)
inline constexpr auto GIT_FIXED_SETTINGS = std::to_array<std::string_view>(
    {"core.pager=cat", "advice.detachedHead=false", "core.quotePath=false",
     "core.checkStat=minimal", "core.trustctime=false", "core.fsmonitor=false",
     "log.showSignature=false", "log.showRoot=true", "color.ui=never", GIT_SAFE_BARE_REPOSITORY});

// Arguments that every diff and show run passes: no external diff drivers or
// text conversion filters, fixed "a/" and "b/" path prefixes, and no colour
// (which "color.diff=always" would otherwise force past color.ui).
inline constexpr std::array<std::string_view, 5> DIFF_SAFETY_ARGS = {
    "--no-ext-diff", "--no-textconv", "--src-prefix=a/", "--dst-prefix=b/", "--no-color"};
// Arguments that every log run passes.
inline constexpr std::array<std::string_view, 3> LOG_SAFETY_ARGS = {"--no-ext-diff",
                                                                    "--no-textconv", "--no-color"};

inline constexpr std::uint64_t GIT_TIME_LIMIT_SECS = 120;

// --- building -------------------------------------------------------------------

// The command for `args` at `location`; builds only (starts nothing, checks
// nothing). Pathspecs are literal (GIT_LITERAL_PATHSPECS=1).
os::Command git_command(const RepoLocation& location, std::vector<std::string> args);
// The same for a plain directory (a location without git directory).
os::Command git_command_in(const std::filesystem::path& dir, std::vector<std::string> args);
// Lets the command's pathspecs use globs and magic; only for fixed pathspecs
// that need them, never for paths from a request.
void allow_pathspec_magic(os::Command& command);

// Appends "--end-of-options" and the revisions, after refusing (GitError
// Refused) any revision that begins with "-". For commands that accept
// "--end-of-options" before revisions (log, rev-list, diff, show, rev-parse,
// merge-base, for-each-ref).
void append_revisions(std::vector<std::string>& args, std::initializer_list<std::string_view> revs);
// Appends "--" and the paths.
void append_paths(std::vector<std::string>& args, const std::vector<std::string>& paths);
// Throws GitError (Refused) with the refusal text when `revision` begins with "-".
void require_revision(std::string_view revision);

// --- the option check -----------------------------------------------------------

// Nothing when every argument may be passed; otherwise the refusal text of the
// first one that may not (and one error event is logged).
std::optional<std::string> check_args(const std::vector<std::string>& args);
// "refusing to pass \"-x\" to git: a value that begins with '-' is an option, not a revision"
std::string refusal_text(std::string_view argument);
// `text` in double quotes with \\, \", \t, \r, \n, \0 escaped and other
// unprintable characters as \u{hex}.
std::string quote_argument(std::string_view text);

// --- running --------------------------------------------------------------------

// Runs a built command under a permit (BULK_GIT_LIMITER when the thread's bulk
// flag is set, GIT_LIMITER otherwise), 120 s limit, cancel flag honoured. Gives
// the output whatever git's exit status; throws GitError for a run without one:
// "could not run git: {error}", "git did not finish within 120s",
// "git was stopped: the request was abandoned". Passwords in URLs are already
// redacted from the output's stderr_bytes.
os::ChildOutput run_git(os::Command command);

// Status 0: standard output (bytes). Otherwise throws GitError (Failed) with
// git's standard error trimmed (credentials in URLs redacted), or
// "git {args} failed" when git wrote none.
std::string run_ok(const RepoLocation& location, const std::vector<std::string>& args);
// The same in a directory; the output decoded as text (invalid UTF-8 -> U+FFFD).
std::string run_ok_in(const std::filesystem::path& dir, const std::vector<std::string>& args);
// Status 0: standard output as text; anything else (refusal, runner error,
// failure) gives "". Never throws a GitError.
std::string run_stdout(const RepoLocation& location, const std::vector<std::string>& args);
std::string run_stdout_in(const std::filesystem::path& dir, const std::vector<std::string>& args);
// git's exit code (0 to 255). Throws GitError for a refusal, a runner error, or
// "git terminated by signal".
int exit_code_in(const std::filesystem::path& dir, const std::vector<std::string>& args);

// Bytes as text: UTF-8 with every invalid sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);
// `text` with the password of every "scheme://user:secret@host" URL replaced by
// "***" ("scheme://user:***@host"), so git's error output can be shown and logged.
std::string redact_url_credentials(std::string_view text);

}  // namespace qm::git

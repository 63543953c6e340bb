#include "git/command.h"

#include <algorithm>

#include "base/utf8.h"
#include "base/whitespace.h"
#include "runtime/log.h"

namespace qm::git {

namespace {

constexpr std::string_view kTarget = "veld_mark::git::exec";

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool allowed(std::string_view arg) {
  if (arg.empty() || arg.front() != '-') return true;
  if (std::find(GIT_ALLOWED_OPTIONS.begin(), GIT_ALLOWED_OPTIONS.end(), arg) !=
      GIT_ALLOWED_OPTIONS.end()) {
    return true;
  }
  if (auto eq = arg.find('='); eq != std::string_view::npos) {
    std::string_view name = arg.substr(0, eq);
    return name == "--date" || name == "--count" || name == "--format" || name == "--pretty";
  }
  if (arg.size() > 2 && (arg.starts_with("-U") || arg.starts_with("-n"))) {
    return all_digits(arg.substr(2));
  }
  return false;
}

std::string join_args(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

std::string failure_text(const os::ChildOutput& output, const std::vector<std::string>& args) {
  std::string err(base::trim_unicode_whitespace(decode_lossy(output.stderr_bytes)));
  if (err.empty()) return "git " + join_args(args) + " failed";
  return err;
}

// The folder a built command runs git in ("-C" always comes first), which
// is the repository its permit counts against.
std::string_view checkout_of(const os::Command& command) {
  if (command.args.size() >= 2 && command.args[0] == "-C") return command.args[1];
  return {};
}

os::ChildOutput checked_run(os::Command command, const std::vector<std::string>& args) {
  if (auto refusal = check_args(args)) throw GitError(GitError::Kind::Refused, std::move(*refusal));
  return run_git(std::move(command));
}

}  // namespace

os::Command git_command(const RepoLocation& location, std::vector<std::string> args) {
  os::Command command;
  command.program = "git";
  command.keep_program_path = true;
  command.args.reserve(args.size() + 6 + 2 * GIT_FIXED_SETTINGS.size());
  command.args.push_back("-C");
  command.args.push_back(location.work_tree.string());
  if (location.git_dir) {
    command.args.push_back("--git-dir");
    command.args.push_back(location.git_dir->string());
    command.args.push_back("--work-tree");
    command.args.push_back(location.work_tree.string());
  }
  for (std::string_view setting : GIT_FIXED_SETTINGS) {
    command.args.push_back("-c");
    command.args.emplace_back(setting);
  }
  for (std::string& a : args) command.args.push_back(std::move(a));
  command.set_env("GIT_TERMINAL_PROMPT", "0");
  command.set_env("GIT_OPTIONAL_LOCKS", "0");
  // A path from a request names that path, never a glob or ":(magic)".
  command.set_env("GIT_LITERAL_PATHSPECS", "1");
  return command;
}

os::Command git_command_in(const std::filesystem::path& dir, std::vector<std::string> args) {
  return git_command(RepoLocation{dir, std::nullopt}, std::move(args));
}

void allow_pathspec_magic(os::Command& command) {
  command.set_env("GIT_LITERAL_PATHSPECS", std::nullopt);
}

void require_revision(std::string_view revision) {
  if (!revision.empty() && revision.front() == '-') {
    // The value came from a request: the client's mistake, not the server's
    // fault, and no longer in the log than a prefix.
    logging::warn(kTarget, "refusing to run git with an unrecognised option",
                  {{"argument", logging::client_value(revision)}});
    throw GitError(GitError::Kind::Refused, refusal_text(revision));
  }
}

void append_revisions(std::vector<std::string>& args,
                      std::initializer_list<std::string_view> revs) {
  for (std::string_view rev : revs) require_revision(rev);
  args.emplace_back("--end-of-options");
  for (std::string_view rev : revs) args.emplace_back(rev);
}

void append_paths(std::vector<std::string>& args, const std::vector<std::string>& paths) {
  args.emplace_back("--");
  args.insert(args.end(), paths.begin(), paths.end());
}

std::optional<std::string> check_args(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (allowed(arg)) continue;
    logging::warn(kTarget, "refusing to run git with an unrecognised option",
                  {{"argument", logging::client_value(arg)}});
    return refusal_text(arg);
  }
  return std::nullopt;
}

ApiError reply_error(const GitError& error) {
  if (error.kind() == GitError::Kind::Refused) return ApiError::bad_request(error.what());
  return ApiError::git(error.what());
}

std::string refusal_text(std::string_view argument) {
  return "refusing to pass " + quote_argument(argument) +
         " to git: a value that begins with '-' is an option, not a revision";
}

std::string quote_argument(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    base::Utf8Step step = base::decode_utf8(text, pos);
    const char32_t c = step.code_point;
    pos += step.length;
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    // Control characters (C0, DEL, C1) are the unprintable ones a revision can hold.
    if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
      out += "\\u{";
      std::string digits;
      for (char32_t v = c; v != 0 || digits.empty(); v >>= 4)
        digits.insert(digits.begin(), kHex[v & 0xf]);
      out += digits;
      out += "}";
      continue;
    }
    base::append_utf8(out, c);
  }
  out += "\"";
  return out;
}

os::ChildOutput run_git(os::Command command) {
  GitPermit permit = limiter_for_current_thread().acquire(checkout_of(command));
  try {
    os::ChildOutput output = run_process(std::move(command), GIT_TIME_LIMIT_SECS, true);
    // Error output ends up in replies and log lines; a remote URL in it may
    // carry a password.
    if (output.stderr_bytes.find("://") != std::string::npos) {
      output.stderr_bytes = redact_url_credentials(output.stderr_bytes);
    }
    return output;
  } catch (const os::ProcessError& e) {
    switch (e.kind()) {
      case os::ProcessError::Kind::Spawn:
        throw GitError(GitError::Kind::Spawn,
                       "could not run git: " + os::system_error_text(e.error()));
      case os::ProcessError::Kind::TimedOut:
        throw GitError(GitError::Kind::TimedOut,
                       "git did not finish within " + std::to_string(GIT_TIME_LIMIT_SECS) + "s");
      case os::ProcessError::Kind::Cancelled:
        throw GitError(GitError::Kind::Cancelled, "git was stopped: the request was abandoned");
    }
    throw;
  }
}

std::string run_ok(const RepoLocation& location, const std::vector<std::string>& args) {
  os::ChildOutput output = checked_run(git_command(location, args), args);
  if (!output.success()) throw GitError(GitError::Kind::Failed, failure_text(output, args));
  return std::move(output.stdout_bytes);
}

std::string run_ok_in(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  os::ChildOutput output = checked_run(git_command_in(dir, args), args);
  if (!output.success()) throw GitError(GitError::Kind::Failed, failure_text(output, args));
  return decode_lossy(output.stdout_bytes);
}

std::string run_stdout(const RepoLocation& location, const std::vector<std::string>& args) {
  try {
    os::ChildOutput output = checked_run(git_command(location, args), args);
    return output.success() ? decode_lossy(output.stdout_bytes) : std::string();
  } catch (const GitError&) {
    return {};
  }
}

std::string run_stdout_in(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  return run_stdout(RepoLocation{dir, std::nullopt}, args);
}

int exit_code_in(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  os::ChildOutput output = checked_run(git_command_in(dir, args), args);
  if (!output.exited()) throw GitError(GitError::Kind::Failed, "git terminated by signal");
  return output.exit_code();
}

std::string decode_lossy(std::string_view bytes) { return base::lossy_utf8(bytes); }

}  // namespace qm::git

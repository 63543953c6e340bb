#include "git/history.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include "base/decimal.h"
#include "base/utf8.h"
#include "base/whitespace.h"
#include "git/command.h"
#include "git/commit_stats.h"
#include "git/nul_fields.h"

namespace qm::git {
namespace {

using git::GitError;

std::string trimmed(std::string_view text) {
  return std::string(base::trim_unicode_whitespace(text));
}

std::string_view trim_line_feeds(std::string_view text) {
  while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    std::size_t start = pos;
    while (pos < text.size() && !std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos > start) words.emplace_back(text.substr(start, pos - start));
  }
  return words;
}

// Lines of git output without their line ends, not trimmed.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

// A decimal number as git prints it; a leading "+" is accepted besides "-".
std::optional<std::int64_t> parse_signed(std::string_view text) {
  return base::parse_decimal<std::int64_t>(text);
}

// The listing arguments shared by every command that prints COMMIT_FORMAT.
void append_listing_format(std::vector<std::string>& args) {
  args.emplace_back(COMMIT_FORMAT);
  args.emplace_back("--date=iso-strict-local");
}

void append_log_safety(std::vector<std::string>& args) {
  args.insert(args.end(), git::LOG_SAFETY_ARGS.begin(), git::LOG_SAFETY_ARGS.end());
}

std::string range_of(std::string_view a, std::string_view b) {
  git::require_revision(a);
  git::require_revision(b);
  return fmt::format("{}..{}", a, b);
}

}  // namespace

std::vector<CommitInfo> parse_commits(std::string_view text) {
  std::vector<CommitInfo> commits;
  NulFields reader(text);
  while (!reader.empty()) {
    std::string_view fields[COMMIT_FIELDS];
    for (std::string_view& field : fields) field = reader.next();
    // The first field holds the line feed git wrote after the previous
    // commit; an id never begins or ends with one.
    const std::string_view sha = trim_line_feeds(fields[0]);
    if (sha.empty()) continue;

    CommitInfo commit;
    commit.sha = std::string(sha);
    commit.short_id = std::string(fields[1]);
    commit.author = std::string(fields[2]);
    commit.date = std::string(fields[3]);
    commit.subject = std::string(fields[4]);
    commit.body = trimmed(fields[5]);
    commit.parents = split_whitespace(fields[6]);
    commits.push_back(std::move(commit));
  }
  return commits;
}

CommitInfo commit_info(const std::filesystem::path& dir, std::string_view rev) {
  std::vector<CommitInfo> commits = commit_stat(dir, {commit_record(dir, rev)});
  return std::move(commits.front());
}

CommitInfo commit_record(const std::filesystem::path& dir, std::string_view rev) {
  std::vector<std::string> args = {"show", "-s"};
  append_listing_format(args);
  args.insert(args.end(), git::DIFF_SAFETY_ARGS.begin(), git::DIFF_SAFETY_ARGS.end());
  // Peeled to the commit: "show" of an annotated tag prints the tag's own text
  // before the record, and of a tree or blob their content instead of one.
  git::require_revision(rev);
  git::append_revisions(args, {fmt::format("{}^{{commit}}", rev)});
  std::vector<CommitInfo> commits = parse_commits(git::run_ok_in(dir, args));
  if (commits.empty()) {
    throw GitError(GitError::Kind::Failed, fmt::format("no such commit: {}", rev));
  }
  return std::move(commits.front());
}

std::vector<CommitInfo> log_commits(const std::filesystem::path& dir, std::string_view rev,
                                    std::uint64_t n) {
  std::vector<std::string> args = {"log", "--reverse", fmt::format("-n{}", n)};
  append_listing_format(args);
  append_log_safety(args);
  git::append_revisions(args, {rev});
  args.emplace_back("--");
  return commit_stat(dir, parse_commits(git::run_ok_in(dir, args)));
}

std::vector<CommitInfo> range_commits(const std::filesystem::path& dir, std::string_view a,
                                      std::string_view b) {
  const std::string range = range_of(a, b);
  std::vector<std::string> args = {"log", "--reverse"};
  append_listing_format(args);
  append_log_safety(args);
  git::append_revisions(args, {range});
  args.emplace_back("--");
  std::vector<CommitInfo> commits = parse_commits(git::run_ok_in(dir, args));
  mark_merged_in(commits);
  return commits;
}

std::vector<const CommitInfo*> first_parent_chain(const std::vector<CommitInfo>& commits) {
  // The listing holds every commit reachable from the range's end and not
  // from its start, so the end is the one commit no other listed commit has
  // as a parent, and git's first-parent walk of the range is the chain of
  // first parents from there while it stays within the listing.
  std::unordered_map<std::string_view, const CommitInfo*> listed;
  listed.reserve(commits.size());
  std::unordered_set<std::string_view> parents;
  for (const CommitInfo& commit : commits) {
    listed.emplace(commit.sha, &commit);
    for (const std::string& parent : commit.parents) parents.insert(parent);
  }
  std::vector<const CommitInfo*> chain;
  const CommitInfo* at = nullptr;
  for (const CommitInfo& commit : commits) {
    if (!parents.contains(commit.sha)) at = &commit;
  }
  while (at && chain.size() < commits.size()) {
    chain.push_back(at);
    if (at->parents.empty()) break;
    auto next = listed.find(at->parents.front());
    at = next == listed.end() ? nullptr : next->second;
  }
  return chain;
}

void mark_merged_in(std::vector<CommitInfo>& commits) {
  std::unordered_set<std::string_view> on_chain;
  for (const CommitInfo* commit : first_parent_chain(commits)) on_chain.insert(commit->sha);
  for (CommitInfo& commit : commits) commit.via_merge = !on_chain.contains(commit.sha);
}

std::optional<std::string> merge_bases(const std::filesystem::path& dir, std::string_view a,
                                       std::string_view b) {
  std::vector<std::string> args = {"merge-base", "--all"};
  git::append_revisions(args, {a, b});
  if (auto refusal = check_args(args)) throw GitError(GitError::Kind::Refused, std::move(*refusal));
  os::ChildOutput run = git::run_git(git_command_in(dir, args));
  // Exit 1 with nothing printed is git's "no common history". Anything else that
  // failed must not read as that: a diff against the comparison tip instead of
  // the merge base would show the user, and comments anchored there, the wrong lines.
  if (run.exited() && run.exit_code() == 1 && run.stdout_bytes.empty()) return std::nullopt;
  if (!run.success()) {
    std::string err(base::trim_unicode_whitespace(decode_lossy(run.stderr_bytes)));
    throw GitError(GitError::Kind::Failed, err.empty() ? "git merge-base failed" : err);
  }
  const std::string output = decode_lossy(run.stdout_bytes);
  std::vector<std::string> candidates;
  for (std::string_view line : split_lines(output)) {
    std::string candidate = trimmed(line);
    if (!candidate.empty()) candidates.push_back(std::move(candidate));
  }
  if (candidates.empty()) return std::nullopt;
  if (candidates.size() == 1) return candidates.front();

  CommitTime best = commit_time(dir, candidates.front());
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    CommitTime next = commit_time(dir, candidates[i]);
    // Ties go to the later candidate, as git's listing order has it.
    if (!(best.seconds > next.seconds)) best = std::move(next);
  }
  return best.id;
}

CommitTime commit_time(const std::filesystem::path& dir, std::string_view id) {
  CommitTime result{0, std::string(id)};
  // "-n1" rather than "-1": the option check admits counts only in that form.
  std::vector<std::string> args = {"log", "-n1", "--format=%ct"};
  append_log_safety(args);
  try {
    git::append_revisions(args, {id});
  } catch (const GitError&) {
    return result;
  }
  std::string out = trimmed(git::run_stdout_in(dir, args));
  result.seconds = parse_signed(out).value_or(0);
  return result;
}

bool is_ancestor_in(const std::filesystem::path& dir, std::string_view a, std::string_view b) {
  std::vector<std::string> args = {"merge-base", "--is-ancestor"};
  git::append_revisions(args, {a, b});
  int code = git::exit_code_in(dir, args);
  if (code == 0) return true;
  if (code == 1) return false;
  throw GitError(GitError::Kind::Failed,
                 fmt::format("merge-base --is-ancestor failed (exit {})", code));
}

std::string resolve_commit(const std::filesystem::path& dir, std::string_view rev) {
  git::require_revision(rev);
  // Quiet: git's own words ("Needed a single revision") do not say which
  // revision failed; without them the error is "git {args} failed", naming it.
  std::vector<std::string> args = {"rev-parse", "--verify", "--quiet"};
  git::append_revisions(args, {fmt::format("{}^{{commit}}", rev)});
  return trimmed(git::run_ok_in(dir, args));
}

std::optional<std::string> abbreviation_of(const std::filesystem::path& dir, std::string_view id) {
  std::string out;
  std::vector<std::string> args = {"rev-parse", "--short"};
  try {
    git::append_revisions(args, {id});
    out = trimmed(git::run_stdout_in(dir, args));
  } catch (const GitError&) {
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string short_id(const std::filesystem::path& dir, std::string_view id) {
  if (std::optional<std::string> out = abbreviation_of(dir, id)) return std::move(*out);
  std::size_t pos = 0;
  for (int chars = 0; chars < 7 && pos < id.size(); ++chars) {
    pos += base::decode_utf8(id, pos).length;
  }
  return std::string(id.substr(0, pos));
}

std::string head_or_empty_tree(const RepoLocation& location) {
  try {
    std::vector<std::string> args = {"rev-parse", "--verify", "HEAD"};
    if (!git::check_args(args) && git::run_git(git::git_command(location, args)).success()) {
      return "HEAD";
    }
  } catch (const GitError&) {
  }
  return std::string(EMPTY_TREE_ID);
}

}  // namespace qm::git

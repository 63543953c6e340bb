/*
 * Deletes a local branch and the rows kept about it, pushing the branch first on request. The job
 * checks that the branch exists, picks a remote and pushes, then has git delete the branch, and
 * drops the rows last. A failure at one step throws before the next begins, and this order is what
 * keeps a branch whose push failed. The refusal for a checked-out branch is a separate check that
 * the job does not make itself, so a caller has to run it beforehand.
 */
#include "branches/branch_delete.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/api_error.h"
#include "base/cancel_flag.h"
#include "git/branches.h"
#include "git/command.h"
#include "git/refs.h"
#include "os/child_run.h"
#include "runtime/job_flags.h"
#include "sqlite/transaction.h"

namespace qm::branches {

namespace {

std::vector<std::string> remote_names(const std::filesystem::path& checkout) {
  const std::string out = git::run_ok_in(checkout, {"remote"});
  std::vector<std::string> names;
  std::size_t start = 0;
  // With "origin\n" the second pass starts at out.size() and yields an empty line, which is
  // skipped; start then passes the size and the loop ends.
  while (start <= out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + start, end - start);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    if (!line.empty()) names.emplace_back(line);
    start = end + 1;
  }
  return names;
}

// Empty when the push went through; otherwise why not.
std::string push_failure(const std::filesystem::path& checkout, const std::string& remote,
                         const std::string& branch) {
  // Given back as a failure text, not thrown, so the caller adds its usual prefix and stops before
  // deleting.
  if (remote.starts_with('-') || branch.starts_with('-'))
    return "refusing a remote or branch name that begins with '-'";
  const std::string ref = "refs/heads/" + branch;
  os::Command command;
  command.program = "git";
  const std::string no_bare_discovery(git::GIT_SAFE_BARE_REPOSITORY);
  command.args = {"-C",   checkout.string(),  "-c",   no_bare_discovery,
                  "push", "--end-of-options", remote, ref + ":" + ref};
  command.set_env("GIT_SSH_COMMAND", std::string(kPushSshCommand));
  // Git then fails instead of waiting for a user name or password that nobody can type here.
  command.set_env("GIT_TERMINAL_PROMPT", "0");
  try {
    const os::ChildOutput out = os::run_process(std::move(command), kPushTimeLimitSecs, true);
    if (out.success()) return "";
    // The text ends up in the error given to the caller, and git's messages can quote the remote's
    // URL, so credentials are removed first.
    std::string text = git::redact_url_credentials(git::decode_lossy(out.stderr_bytes));
    const auto not_space = [](unsigned char c) { return !std::isspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
    text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
    // An empty string means success to the caller, so a failure without any output still needs a
    // message.
    return text.empty() ? "git push " + remote + " " + branch + " failed" : text;
  } catch (const os::ProcessError& e) {
    if (e.kind() == os::ProcessError::Kind::Spawn)
      return "could not run git push: " + os::system_error_text(e.error());
    return "git push " + remote + " " + branch + " did not finish within " +
           std::to_string(kPushTimeLimitSecs) + "s; the branch was not deleted";
  }
}

// The activity row is deleted on its own, ahead of the transaction. The membership and the
// revision change together, and only when a membership row existed; the raised revision makes
// apply_section_edit_job refuse edits based on the older list.
void forget_branch(const store::MainDb& db, std::int64_t repo_id, const std::string& branch) {
  auto conn = db.conn();
  conn->execute("DELETE FROM branch_activity WHERE repo_id = ?1 AND branch = ?2", repo_id, branch);
  sqlite::Transaction tx(*conn);
  if (conn->execute("DELETE FROM branch_section_member WHERE repo_id = ?1 AND branch = ?2", repo_id,
                    branch) > 0)
    conn->execute("UPDATE repo SET section_revision = section_revision + 1 WHERE id = ?1", repo_id);
  tx.commit();
}

}  // namespace

std::optional<std::string> choose_push_remote(const std::vector<std::string>& remotes) {
  if (remotes.empty()) return std::nullopt;
  // {"fork", "origin"} gives "origin", while {"fork", "backup"} gives "fork".
  if (remotes.size() > 1 && std::find(remotes.begin(), remotes.end(), "origin") != remotes.end())
    return std::string("origin");
  return remotes.front();
}

void refuse_checked_out(const std::filesystem::path& checkout, std::string_view branch,
                        const std::optional<std::string>& sampled_head_ref) {
  std::optional<std::string> head_ref = sampled_head_ref;
  try {
    head_ref = git::read_refs(git::RepoLocation{checkout, std::nullopt}).head_ref;
  } catch (const std::exception&) {
    // The poller's sample stands in; git's own refusal backs it up.
  }
  // "refs/heads/" has 11 characters, so "refs/heads/fix/a" is compared as "fix/a". A HEAD that
  // names no branch refuses nothing.
  if (head_ref && head_ref->starts_with("refs/heads/") &&
      std::string_view(*head_ref).substr(11) == branch)
    throw ApiError::bad_request("refusing to delete the currently checked-out branch");
}

DeleteOutcome delete_branch_job(const store::MainDb& db, std::int64_t repo_id,
                                const std::filesystem::path& checkout, const std::string& branch,
                                bool push) {
  return runtime::with_cancel_flag(CancelFlag{}, [&] {
    if (!git::branch_exists(checkout, branch))
      throw ApiError::bad_request("no such branch '" + branch + "'");
    DeleteOutcome outcome;
    if (push) {
      const auto remote = choose_push_remote(remote_names(checkout));
      if (!remote) throw ApiError::git("no remotes configured");
      const std::string failure = push_failure(checkout, *remote, branch);
      if (!failure.empty())
        throw ApiError::bad_request("push failed, branch not deleted: " + failure);
      outcome.pushed = true;
      outcome.remote = remote;
    }
    try {
      // Only this command's GitError becomes a bad request; one from listing the remotes leaves
      // the job unchanged.
      git::run_ok_in(checkout, {"branch", "-D", "--end-of-options", branch});
    } catch (const git::GitError& e) {
      throw ApiError::bad_request(e.what());
    }
    // Comes last, so a deletion that git refuses leaves the rows of a branch that still exists.
    forget_branch(db, repo_id, branch);
    return outcome;
  });
}

}  // namespace qm::branches

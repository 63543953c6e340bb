#include "branches/branch_list.h"

#include <map>
#include <mutex>

#include "git/branches.h"
#include "fswatch/pending_changes.h"
#include "git/command.h"
#include "git/refs_cache.h"
#include "repos/paths.h"
#include "sqlite/statement.h"

namespace qm::branches {

namespace {

// Each repository's cache for the list's fresh reading of its refs, found by
// the repository's PendingChanges record (made with its RepoState, never
// replaced); an entry whose record is gone goes at the next lookup.
std::shared_ptr<git::SharedRefsCache> list_refs_of(const state::RepoState& repo) {
  struct Entry {
    std::weak_ptr<fswatch::PendingChanges> owner;
    std::shared_ptr<git::SharedRefsCache> cache;
  };
  static std::mutex mu;
  static std::map<const fswatch::PendingChanges*, Entry>* entries =
      new std::map<const fswatch::PendingChanges*, Entry>();  // lives until the process ends
  std::lock_guard lock(mu);
  std::erase_if(*entries, [](const auto& entry) { return entry.second.owner.expired(); });
  Entry& entry = (*entries)[repo.pending.get()];
  if (!entry.cache) entry = Entry{repo.pending, std::make_shared<git::SharedRefsCache>()};
  return entry.cache;
}

}  // namespace

ListContext list_context_job(const Config& config, state::RepoState& repo) {
  const std::filesystem::path& checkout = repo.path;
  ListContext context;
  try {
    // Reading every loose ref file afresh costs milliseconds with hundreds of
    // branches, which a memo hit would otherwise spend on each request.
    if (std::optional<git::GitDirs> dirs = git::find_git_dir(checkout)) {
      context.refs = list_refs_of(repo)->read(*dirs, repo.pending->refs_touches.load());
    }
    if (!context.refs) {
      context.refs = std::make_shared<const git::RefsSnapshot>(
          git::read_refs(git::RepoLocation{checkout, std::nullopt}));
    }
  } catch (const std::exception&) {
    // The caller falls back to the poller's sample.
  }
  auto to_local = [&config](const std::filesystem::path& p) {
    return qm::repos::to_local_path(config, p);
  };
  context.operation = git::in_progress_operation(
      git::location_for_checkout(to_local, checkout, config.remote_cache_root));
  return context;
}

BranchMetadata branch_metadata_job(const store::MainDb& db, std::int64_t repo_id) {
  auto conn = db.conn();
  BranchMetadata meta;
  {
    auto st = conn->prepare("SELECT branch FROM branch_description WHERE repo_id = ?1");
    st.bind_all(repo_id);
    while (st.step()) meta.described_branches.push_back(st.text(0));
  }
  {
    auto st = conn->prepare("SELECT branch, touched_at FROM branch_activity WHERE repo_id = ?1");
    st.bind_all(repo_id);
    while (st.step()) meta.branch_activity.emplace_back(st.text(0), st.int64(1));
  }
  {
    auto st = conn->prepare("SELECT branch, base FROM branch_base WHERE repo_id = ?1");
    st.bind_all(repo_id);
    while (st.step()) meta.branch_bases.emplace_back(st.text(0), st.text(1));
  }
  return meta;
}

std::shared_ptr<const state::BranchList> list_branches_job(
    state::RepoState& repo, const std::string& default_branch,
    std::shared_ptr<const git::RefsSnapshot> refs,
    const std::optional<std::string>& current_branch) {
  // Taken here, on a miss only, so a request the memo answers starts no git.
  const std::string count_base = git::base_or_upstream(repo.path, default_branch);
  auto list = std::make_shared<state::BranchList>();
  list->branches = git::list_branches(repo.path, default_branch, count_base, current_branch);
  std::shared_ptr<const state::BranchList> shared = list;
  repo.branch_memo.store(std::move(refs), default_branch, shared);
  return shared;
}

}  // namespace qm::branches

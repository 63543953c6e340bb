/*
 * Hands out a fixed number of permits, with a cap on how many one repository may hold at once.
 * Under mu_, free_ counts the unused permits, and each repos_ entry counts those held and the
 * callers waiting for that repository. A released Permit goes back through give_back, which wakes
 * the waiters. The thread's bulk flag picks between two separate limiters.
 */
#include "git/limiter.h"

namespace qm::git {

GitLimiter::Permit& GitLimiter::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // The permit held so far goes back first; emptying other then leaves one object to return the
    // new one.
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    repo_ = std::move(other.repo_);
  }
  return *this;
}

void GitLimiter::Permit::release() {
  if (GitLimiter* owner = std::exchange(owner_, nullptr)) owner->give_back(repo_);
}

GitLimiter::Permit GitLimiter::acquire(std::string_view repo) {
  std::unique_lock lock(mu_);
  // The entry stays while this caller waits (its count keeps it), so the
  // reference does too: std::map never moves its nodes.
  Repo& entry = repos_.try_emplace(std::string(repo)).first->second;
  ++entry.waiting;
  ++waiting_;
  // With a share of 2, a repository holding 2 waits even while free_ is 3.
  freed_.wait(lock, [&] { return free_ > 0 && entry.held < share_; });
  --waiting_;
  --entry.waiting;
  ++entry.held;
  --free_;
  return Permit(this, std::string(repo));
}

GitLimiter::Permit GitLimiter::try_acquire(std::string_view repo) {
  std::lock_guard lock(mu_);
  if (free_ == 0) return Permit();
  auto found = repos_.find(repo);
  if (found != repos_.end() && found->second.held >= share_) return Permit();
  // Waiters of a repository at its share cannot take the permit; any other can.
  for (const auto& [name, other] : repos_) {
    if (other.waiting > 0 && other.held < share_) return Permit();
  }
  // Added only after every refusal has been passed, so a refused call leaves no idle entry behind.
  if (found == repos_.end()) found = repos_.try_emplace(std::string(repo)).first;
  ++found->second.held;
  --free_;
  return Permit(this, std::string(repo));
}

std::size_t GitLimiter::available() const {
  std::lock_guard lock(mu_);
  return free_;
}

std::size_t GitLimiter::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

void GitLimiter::give_back(const std::string& repo) {
  {
    std::lock_guard lock(mu_);
    ++free_;
    auto found = repos_.find(repo);
    if (found != repos_.end() && --found->second.held == 0 && found->second.waiting == 0) {
      repos_.erase(found);
    }
  }
  // Waiters have different conditions: waking just one could pick a repository at its share and
  // leave the permit unused.
  freed_.notify_all();
}

GitLimiter& GIT_LIMITER() {
  static GitLimiter* limiter = new GitLimiter(8);  // lives until the process ends
  return *limiter;
}

GitLimiter& BULK_GIT_LIMITER() {
  static GitLimiter* limiter = new GitLimiter(3);
  return *limiter;
}

GitPermit acquire_git_permit(GitLimiter& limiter, const std::filesystem::path& repo) {
  return limiter.acquire(repo.native());
}

void release_git_permit(GitPermit permit) { permit.release(); }

GitLimiter& limiter_for_current_thread() {
  return runtime::bulk_flag() ? BULK_GIT_LIMITER() : GIT_LIMITER();
}

}  // namespace qm::git

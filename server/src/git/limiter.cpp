#include "git/limiter.h"

namespace qm::git {

GitLimiter::Permit& GitLimiter::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void GitLimiter::Permit::release() {
  if (GitLimiter* owner = std::exchange(owner_, nullptr)) owner->give_back();
}

GitLimiter::Permit GitLimiter::acquire() {
  std::unique_lock lock(mu_);
  ++waiting_;
  freed_.wait(lock, [this] { return free_ > 0; });
  --waiting_;
  --free_;
  return Permit(this);
}

GitLimiter::Permit GitLimiter::try_acquire() {
  std::lock_guard lock(mu_);
  if (free_ == 0 || waiting_ > 0) return Permit();
  --free_;
  return Permit(this);
}

std::size_t GitLimiter::available() const {
  std::lock_guard lock(mu_);
  return free_;
}

std::size_t GitLimiter::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

void GitLimiter::give_back() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  freed_.notify_one();
}

GitLimiter& GIT_LIMITER() {
  static GitLimiter* limiter = new GitLimiter(8);  // lives until the process ends
  return *limiter;
}

GitLimiter& BULK_GIT_LIMITER() {
  static GitLimiter* limiter = new GitLimiter(3);
  return *limiter;
}

GitPermit acquire_git_permit(GitLimiter& limiter) { return limiter.acquire(); }

void release_git_permit(GitPermit permit) { permit.release(); }

GitLimiter& limiter_for_current_thread() {
  return runtime::bulk_flag() ? BULK_GIT_LIMITER() : GIT_LIMITER();
}

}  // namespace qm::git

#pragma once
// Bounds on how many git processes run at once: GIT_LIMITER (8 permits) for
// ordinary work and BULK_GIT_LIMITER (3 permits) for background and fan-out work.
// The two are independent, so a burst of bulk work (the repository list's head
// probes, the poller's refs samples, working-tree statistics) can never starve
// the requests a person is waiting for, and the other way round.
//
// Which limiter a git run takes is decided by the current thread's bulk flag
// (runtime/job_flags.h).
//
// Every permit is taken for one repository (the folder git runs in), and one
// repository holds at most half of a limiter's permits, rounded up (4 of 8, 2
// of 3): git that hangs in one repository (a FIFO in its .git, a stalled
// network file system) then stalls that repository's work only, while the
// other half stays free for the rest.
// Thread-safe.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/job_flags.h"

namespace qm::git {

// A counting semaphore with a cap per repository.
class GitLimiter {
 public:
  explicit GitLimiter(std::size_t permits)
      : free_(permits), share_(std::max<std::size_t>(1, (permits + 1) / 2)) {}
  GitLimiter(const GitLimiter&) = delete;
  GitLimiter& operator=(const GitLimiter&) = delete;

  // One taken permit; gives it back when destroyed (also during unwinding).
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), repo_(std::move(other.repo_)) {}
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { release(); }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    // Gives the permit back now; later calls do nothing.
    void release();
    bool held() const { return owner_ != nullptr; }

   private:
    friend class GitLimiter;
    Permit(GitLimiter* owner, std::string repo) : owner_(owner), repo_(std::move(repo)) {}
    GitLimiter* owner_ = nullptr;
    std::string repo_;
  };

  // Waits, without a time limit and without looking at any cancel flag, until a
  // permit is free and `repo` holds fewer than its share, and takes one.
  Permit acquire(std::string_view repo);
  // A permit when one is free, `repo` is under its share and nobody who could
  // take it waits for one, else an empty one: for work that can go on with
  // fewer processes.
  Permit try_acquire(std::string_view repo);
  std::size_t available() const;
  // How many callers wait in acquire() now, so a test can act once one does.
  std::size_t waiting() const;
  // The most permits one repository holds at once.
  std::size_t share() const { return share_; }

 private:
  struct Repo {
    std::size_t held = 0;
    std::size_t waiting = 0;
  };
  void give_back(const std::string& repo);
  mutable std::mutex mu_;
  // Several waiters may be blocked on different repositories: a freed permit
  // wakes them all, since only some of them may take it.
  std::condition_variable freed_;
  std::size_t free_;
  const std::size_t share_;
  std::size_t waiting_ = 0;
  // Repositories holding or waiting for a permit; an entry goes when both are 0.
  std::map<std::string, Repo, std::less<>> repos_;
};

using GitPermit = GitLimiter::Permit;

// The two process-wide limiters, made on first use.
GitLimiter& GIT_LIMITER();
GitLimiter& BULK_GIT_LIMITER();

// A permit for git run in `repo` (its work tree, as git's "-C" names it).
GitPermit acquire_git_permit(GitLimiter& limiter, const std::filesystem::path& repo);
void release_git_permit(GitPermit permit);

// --- the limiter of the current thread ------------------------------------

// BULK_GIT_LIMITER when the current thread's bulk flag is set, GIT_LIMITER otherwise.
GitLimiter& limiter_for_current_thread();

}  // namespace qm::git

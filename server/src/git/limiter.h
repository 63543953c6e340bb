#pragma once
// Bounds on how many git processes run at once: GIT_LIMITER (8 permits) for
// ordinary work and BULK_GIT_LIMITER (3 permits) for background and fan-out work.
// The two are independent, so a burst of bulk work (the repository list's head
// probes, the poller's refs samples, working-tree statistics) can never starve
// the requests a person is waiting for, and the other way round.
//
// Which limiter a git run takes is decided by the current thread's bulk flag
// (runtime/job_flags.h).
// Thread-safe.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

#include "runtime/job_flags.h"

namespace qm::git {

// A counting semaphore.
class GitLimiter {
 public:
  explicit GitLimiter(std::size_t permits) : free_(permits) {}
  GitLimiter(const GitLimiter&) = delete;
  GitLimiter& operator=(const GitLimiter&) = delete;

  // One taken permit; gives it back when destroyed (also during unwinding).
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { release(); }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    // Gives the permit back now; later calls do nothing.
    void release();
    bool held() const { return owner_ != nullptr; }

   private:
    friend class GitLimiter;
    explicit Permit(GitLimiter* owner) : owner_(owner) {}
    GitLimiter* owner_ = nullptr;
  };

  // Waits, without a time limit and without looking at any cancel flag, until a
  // permit is free and takes it.
  Permit acquire();
  // A permit when one is free and nobody waits for one, else an empty one:
  // for work that can go on with fewer processes.
  Permit try_acquire();
  std::size_t available() const;
  // How many callers wait in acquire() now, so a test can act once one does.
  std::size_t waiting() const;

 private:
  void give_back();
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::size_t free_;
  std::size_t waiting_ = 0;
};

using GitPermit = GitLimiter::Permit;

// The two process-wide limiters, made on first use.
GitLimiter& GIT_LIMITER();
GitLimiter& BULK_GIT_LIMITER();

GitPermit acquire_git_permit(GitLimiter& limiter);
void release_git_permit(GitPermit permit);

// --- the limiter of the current thread ------------------------------------

// BULK_GIT_LIMITER when the current thread's bulk flag is set, GIT_LIMITER otherwise.
GitLimiter& limiter_for_current_thread();

}  // namespace qm::git

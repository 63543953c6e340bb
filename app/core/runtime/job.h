#pragma once
// Job: a callable run once by an executor. Unlike std::function it may own
// move-only state, such as a result on its way to the task that awaits it.
#include <memory>
#include <type_traits>
#include <utility>

namespace qm::desktop {

class Job {
 public:
  Job() = default;
  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, Job> && std::is_invocable_v<F&>) Job(F f)
      : impl_(std::make_unique<Impl<F>>(std::move(f))) {}  // NOLINT: implicit by design

  explicit operator bool() const { return impl_ != nullptr; }
  void operator()() { impl_->call(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F g) : f(std::move(g)) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace qm::desktop

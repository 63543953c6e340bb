#include "events/events.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>
#include <mutex>

#include "runtime/async_wait.h"

namespace qm::events {
namespace detail {

struct ChannelCore {
  explicit ChannelCore(std::size_t capacity) : slots(capacity == 0 ? 1 : capacity) {}

  std::mutex mu;
  // Shared, so that a receiver copies an event (strings, a whole sections
  // state) after it has let go of the lock, and a send frees the event it
  // replaces after it has.
  std::vector<std::shared_ptr<const ChangeEvent>> slots;
  std::uint64_t tail = 0;  // position of the next event; event p sits in slot p % size
  std::size_t receivers = 0;
  bool closed = false;
  std::list<std::shared_ptr<runtime::Waiter>> waiters;
};

// Shared by all copies of one channel's sender; its end closes the channel.
struct SenderLife {
  explicit SenderLife(std::shared_ptr<ChannelCore> c) : core(std::move(c)) {}
  ~SenderLife() {
    std::list<std::shared_ptr<runtime::Waiter>> waiting;
    {
      std::lock_guard lock(core->mu);
      core->closed = true;
      waiting.swap(core->waiters);
    }
    // Woken outside the lock: a wake whose loop has already stopped destroys
    // the waiting coroutine on the spot, and its receiver takes the lock.
    for (const auto& w : waiting) w->wake();
  }
  std::shared_ptr<ChannelCore> core;
};

}  // namespace detail

std::pair<Sender, Receiver> channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore>(capacity);
  Sender sender(core);
  core->receivers = 1;
  return {std::move(sender), Receiver(core, 0)};
}

Sender::Sender(std::shared_ptr<detail::ChannelCore> core)
    : core_(core), life_(std::make_shared<detail::SenderLife>(std::move(core))) {}

bool Sender::send(ChangeEvent event) const {
  auto placed = std::make_shared<const ChangeEvent>(std::move(event));
  std::list<std::shared_ptr<runtime::Waiter>> waiting;
  {
    std::lock_guard lock(core_->mu);
    // Without receivers nothing is kept: a page that connects later must not see it.
    if (core_->receivers == 0) return false;
    placed.swap(core_->slots[core_->tail % core_->slots.size()]);
    ++core_->tail;
    waiting.swap(core_->waiters);
  }
  placed.reset();  // the event whose slot was reused, if no receiver still copies it
  // The event is in place: a receiver that looks now finds it. Those already
  // waiting are woken by one posted job, so a send costs the same with one
  // page listening or a hundred.
  runtime::wake_all_later(std::move(waiting));
  return true;
}

Receiver Sender::subscribe() const {
  std::lock_guard lock(core_->mu);
  ++core_->receivers;
  return Receiver(core_, core_->tail);
}

std::size_t Sender::receiver_count() const {
  std::lock_guard lock(core_->mu);
  return core_->receivers;
}

Receiver::Receiver(std::shared_ptr<detail::ChannelCore> core, std::uint64_t next)
    : core_(std::move(core)), next_(next) {}

Receiver::Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)), next_(other.next_) {}

Receiver& Receiver::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    next_ = other.next_;
  }
  return *this;
}

Receiver::~Receiver() { release(); }

void Receiver::release() {
  // The core may die with our reference, so the lock must be gone before it is.
  auto core = std::move(core_);
  if (!core) return;
  std::lock_guard lock(core->mu);
  --core->receivers;
  // A receiver that ends while waiting leaves its completed wait here.
  core->waiters.remove_if([](const std::shared_ptr<runtime::Waiter>& x) { return x->done(); });
}

std::optional<Receiver::Result> Receiver::try_recv() {
  std::shared_ptr<const ChangeEvent> event;
  {
    std::lock_guard lock(core_->mu);
    const std::uint64_t size = core_->slots.size();
    if (next_ >= core_->tail) {
      if (core_->closed) return Result(Closed{});
      return std::nullopt;
    }
    const std::uint64_t oldest = core_->tail > size ? core_->tail - size : 0;
    if (next_ < oldest) {
      const std::uint64_t missed = oldest - next_;
      next_ = oldest;
      return Result(Lagged{missed});
    }
    event = core_->slots[next_ % size];
    ++next_;
  }
  return Result(*event);
}

boost::asio::awaitable<Receiver::Result> Receiver::recv() {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    if (auto r = try_recv()) co_return std::move(*r);
    co_await runtime::async_wait_for(
        ex,
        [this](const std::shared_ptr<runtime::Waiter>& w) {
          std::lock_guard lock(core_->mu);
          if (next_ != core_->tail || core_->closed) return false;
          // Waits that ended by cancellation are dropped here, not only by the
          // next send; but only once they could outnumber the live ones (one
          // per receiver), so that a hundred receivers enlisting after each
          // send do not scan the list a hundred times under the lock.
          if (core_->waiters.size() >= 2 * core_->receivers + 8) {
            core_->waiters.remove_if(
                [](const std::shared_ptr<runtime::Waiter>& x) { return x->done(); });
          }
          core_->waiters.push_back(w);
          return true;
        },
        std::nullopt, boost::asio::use_awaitable);
  }
}

}  // namespace qm::events

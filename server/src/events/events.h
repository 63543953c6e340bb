#pragma once
// ChangeEvent, the notification that tells open pages something changed, and
// the broadcast channel `events` that carries it from handlers and background
// tasks to every WebSocket connection.
//
// The channel keeps the last 256 events. Sending never waits: with no receiver
// the event is dropped, and a full ring reuses the oldest slot. Each receiver
// sees every event sent after it subscribed, in one order shared by all
// receivers; one that falls more than 256 events behind is told how many it
// missed and goes on with the oldest event still held. Senders may be used from
// any thread (blocking jobs included); a receiver belongs to one connection.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "events/sections_state.h"
#include "git/operations.h"

namespace qm::events {

struct ChangeEvent {
  struct Resync {};
  struct Changed {
    std::string slug;
    std::vector<std::string> refs;  // full ref names that moved, "HEAD" when HEAD moved
  };
  struct GitOperation {
    std::string slug;
    std::optional<git::GitOperation> operation;  // none: no operation any more
  };
  struct ComparisonBaseChanged {
    std::string slug;
    std::optional<std::string> branch;  // none: every branch's base may have changed
  };
  struct BranchActivityChanged {
    std::string slug;
    std::string branch;
    std::int64_t touched_at = 0;    // milliseconds since the Unix epoch
    std::optional<bool> described;  // none: the description was not touched
  };
  struct BranchSectionsChanged {
    std::string slug;
    events::SectionsState state;
  };
  struct Indexed {
    std::string slug;
    std::int64_t generation = 0;
    std::int64_t files_total = 0;
    std::int64_t files_indexed = 0;
    bool files_changed = false;
  };
  struct ReposChanged {};
  struct WorkstreamsChanged {};

  using Variant =
      std::variant<Resync, Changed, GitOperation, ComparisonBaseChanged, BranchActivityChanged,
                   BranchSectionsChanged, Indexed, ReposChanged, WorkstreamsChanged>;
  Variant value;

  ChangeEvent() = default;  // Resync, like the variant's default
  template <class T>
  requires std::is_constructible_v<Variant, T&&> ChangeEvent(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit by design
};

inline constexpr std::size_t kEventSlots = 256;

namespace detail {
struct ChannelCore;
struct SenderLife;
}  // namespace detail

class Receiver;

// The sending side; copies share the channel. The channel reports itself
// closed to receivers once every copy of the sender is gone.
class Sender {
 public:
  // Places the event in the next slot and wakes waiting receivers (through one
  // job posted to their runtime, so its cost does not grow with their number).
  // True when at least one receiver existed; senders ignore the answer.
  bool send(ChangeEvent event) const;
  // A receiver of every event sent from now on.
  Receiver subscribe() const;
  std::size_t receiver_count() const;

 private:
  friend std::pair<Sender, Receiver> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelCore> core);
  std::shared_ptr<detail::ChannelCore> core_;
  std::shared_ptr<detail::SenderLife> life_;
};

class Receiver {
 public:
  struct Lagged {
    std::uint64_t missed;
  };
  struct Closed {};
  using Result = std::variant<ChangeEvent, Lagged, Closed>;

  Receiver(Receiver&& other) noexcept;
  Receiver& operator=(Receiver&& other) noexcept;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  // The next event, a lag report, or Closed; waits while there is nothing new.
  // Honours cancellation of the awaiting operation.
  boost::asio::awaitable<Result> recv();
  // The same without waiting: nothing when no event is ready.
  std::optional<Result> try_recv();

 private:
  friend class Sender;
  friend std::pair<Sender, Receiver> channel(std::size_t capacity);
  Receiver(std::shared_ptr<detail::ChannelCore> core, std::uint64_t next);
  void release();
  std::shared_ptr<detail::ChannelCore> core_;
  std::uint64_t next_ = 0;
};

// A new channel with `capacity` slots and its first receiver. Start-up drops
// that receiver at once, so the channel has receivers only while pages listen.
std::pair<Sender, Receiver> channel(std::size_t capacity = kEventSlots);

}  // namespace qm::events

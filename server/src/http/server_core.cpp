#include "http/server_core.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <vector>

#include "http/connection.h"

namespace qm::http {

namespace asio = boost::asio;
using boost::system::error_code;

ConnectionCaps default_connection_caps() {
  rlimit limit{};
  std::uint64_t descriptors = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    descriptors = limit.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 16 : limit.rlim_cur;
  }
  // Databases, files being served, git children and their pipes need
  // descriptors too: connections get what is left beyond a quarter (at least
  // 128), half of it each, so that neither kind can starve the other.
  const std::uint64_t reserve = std::max<std::uint64_t>(128, descriptors / 4);
  const std::uint64_t budget = descriptors > reserve ? descriptors - reserve : 0;
  const auto half = static_cast<std::size_t>(std::clamp<std::uint64_t>(budget / 2, 16, 1 << 16));
  return {half, half};
}

namespace detail {

ServerCore::ServerCore(std::shared_ptr<const Service> shared_service, ServerLimits server_limits)
    : service(std::move(shared_service)),
      limits(std::move(server_limits)),
      cap(this->limits.max_connections ? this->limits.max_connections
                                       : default_connection_caps().ordinary),
      upgraded_cap(this->limits.max_upgraded ? this->limits.max_upgraded
                                             : default_connection_caps().upgraded) {}

bool ServerCore::add(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  live_.insert(conn);
  return true;
}

void ServerCore::remove(const Connection* conn) {
  std::lock_guard lock(mu_);
  // The set holds shared pointers; an aliasing pointer that owns nothing finds
  // the entry by address without touching any count.
  const std::shared_ptr<Connection> key(std::shared_ptr<Connection>(),
                                        const_cast<Connection*>(conn));
  live_.erase(key);
  if (waiting_for_room_ && live_.size() < cap) wake_accept_loop();
  signal_if_drained();
}

bool ServerCore::has_room() {
  std::lock_guard lock(mu_);
  waiting_for_room_ = live_.size() >= cap && !stopping_;
  return !waiting_for_room_;
}

std::shared_ptr<Connection> ServerCore::next_to_shed(std::int64_t now) const {
  std::lock_guard lock(mu_);
  std::shared_ptr<Connection> idle;
  std::int64_t earliest = kNever;
  std::shared_ptr<Connection> stalled;
  double slowest = 0;
  for (const auto& c : live_) {
    // An idle connection's deadline is the moment it went idle plus the same
    // idle time for all: the earliest deadline is the longest idle.
    if (c->idle()) {
      const std::int64_t deadline = c->deadline();
      if (!idle || deadline < earliest) {
        idle = c;
        earliest = deadline;
      }
    } else {
      // A client that sends at a network's speed has its request whole long
      // before its grace ends; of those still arriving, the slowest go first.
      const std::optional<double> rate = c->stalled_rate(now);
      if (rate && (!stalled || *rate < slowest)) {
        stalled = c;
        slowest = *rate;
      }
    }
  }
  // A connection idle for less than the grace is most likely one just
  // accepted whose request is on its way (a health check among clients that
  // keep reconnecting): it goes only when no stalled request can.
  const std::int64_t idle_since = earliest - ticks_of(limits.idle);
  if (idle && (!stalled || now - idle_since >= ticks_of(limits.request_grace))) return idle;
  return stalled;
}

std::size_t ServerCore::idle() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(live_.begin(), live_.end(), [](const auto& c) { return c->idle(); }));
}

std::int64_t ServerCore::next_grace_end() const {
  std::lock_guard lock(mu_);
  std::int64_t earliest = kNever;
  for (const auto& c : live_) earliest = std::min(earliest, c->grace_end());
  return earliest;
}

bool ServerCore::wait_for_room() {
  std::lock_guard lock(mu_);
  waiting_for_room_ = live_.size() >= cap && !stopping_;
  waiting_for_idle_.store(waiting_for_room_, std::memory_order_relaxed);
  // Paired with note_idle(): either the caller's next look finds the idle
  // connection, or that connection sees the flag.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return waiting_for_room_;
}

void ServerCore::note_idle() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!waiting_for_idle_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mu_);
  if (waiting_for_room_) wake_accept_loop();
}

std::shared_ptr<void> ServerCore::claim_upgrade() {
  std::lock_guard lock(mu_);
  if (upgraded_ >= upgraded_cap) return nullptr;
  ++upgraded_;
  struct Slot {
    explicit Slot(std::shared_ptr<ServerCore> owner) : core(std::move(owner)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { core->release_upgrade(); }
    std::shared_ptr<ServerCore> core;
  };
  return std::make_shared<Slot>(shared_from_this());
}

void ServerCore::release_upgrade() {
  std::lock_guard lock(mu_);
  --upgraded_;
}

void ServerCore::wake_accept_loop() {
  waiting_for_room_ = false;
  waiting_for_idle_.store(false, std::memory_order_relaxed);
  if (!accept_strand) return;
  asio::post(*accept_strand, [self = shared_from_this()] {
    if (self->room) self->room->cancel();
    if (self->awaiting_arrival && self->acceptor) {
      error_code ignored;
      self->acceptor->cancel(ignored);
    }
  });
}

void ServerCore::signal_if_drained() {
  if (stopping_ && !accepting_ && live_.empty() && !drained_sent_ && drained) {
    drained_sent_ = drained->try_send(error_code{});
  }
}

void ServerCore::accept_ended() {
  std::lock_guard lock(mu_);
  accepting_ = false;
  signal_if_drained();
}

void ServerCore::stop() {
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    conns.assign(live_.begin(), live_.end());
    signal_if_drained();
  }
  if (accept_strand) {
    asio::post(*accept_strand, [self = shared_from_this()] {
      if (self->room) self->room->cancel();
      if (!self->acceptor) return;
      error_code ec;
      self->acceptor->close(ec);
    });
  }
  for (auto& c : conns) {
    asio::post(c->executor(), [c] { c->request_stop(); });
  }
}

void ServerCore::sweep() {
  const std::int64_t now = ticks(this->now());
  std::vector<std::shared_ptr<Connection>> due;
  {
    std::lock_guard lock(mu_);
    bool sheddable = false;
    for (const auto& c : live_) {
      if (c->sweep_due(now)) due.push_back(c);
      if (c->stalled_rate(now)) sheddable = true;
    }
    // An accept loop that found nothing to shed waits for a request to pass its grace.
    if (sheddable && waiting_for_room_ && waiting_for_idle_.load(std::memory_order_relaxed)) {
      wake_accept_loop();
    }
  }
  for (auto& c : due) {
    asio::post(c->executor(), [c, now] { c->on_sweep(now); });
  }
}

std::int64_t ServerCore::earliest_deadline() const {
  std::lock_guard lock(mu_);
  std::int64_t earliest = kNever;
  for (const auto& c : live_) earliest = std::min(earliest, c->deadline());
  return earliest;
}

}  // namespace detail
}  // namespace qm::http

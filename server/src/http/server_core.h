#pragma once
// ServerCore: what the HTTP server's listener and its connections share: the
// service, the limits, the set of open ordinary connections with the choice
// of the one to close for a newcomer at the cap, the places of upgraded
// connections, and the stop. Its own state is behind one mutex, so any thread
// may call it; what it decides about a connection is done on that
// connection's strand. The accept loop's own objects (the acceptor, its timers)
// are used on `accept_strand` only.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_set>

#include "http/deadline_ticks.h"
#include "http/server_limits.h"

namespace qm::http {
class Service;
}

namespace qm::http::detail {

static_assert(std::is_same_v<ServerLimits::Clock, Clock>);

class Connection;

class ServerCore : public std::enable_shared_from_this<ServerCore> {
 public:
  ServerCore(std::shared_ptr<const Service> shared_service, ServerLimits server_limits);

  Clock::time_point now() const { return limits.clock ? limits.clock() : Clock::now(); }

  // False once stopping: the new connection is closed at once.
  bool add(const std::shared_ptr<Connection>& conn);
  void remove(const Connection* conn);
  void stop();
  void sweep();
  // True when another connection may be accepted; otherwise the accept loop
  // waits for one to arrive (a readiness wait on the acceptor) and makes room
  // for it by shedding a connection (next_to_shed); remove() wakes that wait.
  bool has_room();
  // The connection to close for a new one at `now`: the one idle the longest
  // (waiting for a request's first byte), else, among requests arriving for
  // longer than their grace, the one with the fewest bytes per second; or nothing.
  std::shared_ptr<Connection> next_to_shed(std::int64_t now) const;
  // When the first request still within its grace passes it; kNever when none.
  std::int64_t next_grace_end() const;
  // Nobody could be shed: true when still at the cap, and the accept loop is to
  // wait on `room`, which remove(), note_idle() and a sweep that finds a
  // request past its grace wake.
  bool wait_for_room();
  // A connection went idle after a reply: a loop waiting for room may shed it.
  void note_idle();
  // Takes a place among the upgraded connections; nothing at the cap. The
  // place is freed when the last copy of the slot goes.
  std::shared_ptr<void> claim_upgrade();
  void release_upgrade();
  std::size_t open_upgraded() const {
    std::lock_guard lock(mu_);
    return upgraded_;
  }
  // The accept loop has ended and will not touch the acceptor again.
  void accept_ended();
  bool stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }
  std::size_t open() const {
    std::lock_guard lock(mu_);
    return live_.size();
  }
  std::size_t idle() const;
  std::int64_t earliest_deadline() const;

  const std::shared_ptr<const Service> service;
  const ServerLimits limits;
  const std::size_t cap;
  const std::size_t upgraded_cap;
  // Set by serve(). `acceptor`, `room` and `sweep_timer` are used on
  // accept_strand only; `acceptor` is cleared there when the accept loop ends:
  // the caller's acceptor may be gone after that.
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> accept_strand;
  boost::asio::ip::tcp::acceptor* acceptor = nullptr;
  std::optional<boost::asio::steady_timer> room;
  std::optional<boost::asio::steady_timer> sweep_timer;
  // Which wait of the accept loop is pending; on accept_strand only, so that a
  // late wake-up never cancels an accept.
  bool awaiting_arrival = false;
  std::optional<boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>>
      drained;

 private:
  void signal_if_drained();  // with mu_ held
  void wake_accept_loop();   // with mu_ held

  mutable std::mutex mu_;
  bool stopping_ = false;
  bool accepting_ = true;
  bool drained_sent_ = false;
  bool waiting_for_room_ = false;
  // Set with waiting_for_room_ when no connection could be shed; read without
  // the lock by note_idle(), which runs after every reply.
  std::atomic<bool> waiting_for_idle_{false};
  std::size_t upgraded_ = 0;
  std::unordered_set<std::shared_ptr<Connection>> live_;
};

}  // namespace qm::http::detail

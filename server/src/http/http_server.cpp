#include "http/http_server.h"

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "base/error_chain.h"
#include "http/request_body.h"
#include "http/request_framing.h"
#include "http/responses.h"
#include "runtime/log.h"

namespace qm::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beast_http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = ServerLimits::Clock;
using RequestParser = beast_http::request_parser<beast_http::string_body>;
using BodyParser = beast_http::request_parser<beast_http::buffer_body>;

namespace {

constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// A chunk-size line with its extensions; nothing legitimate comes near it.
constexpr std::size_t kChunkLineLimit = 4096;
// Bytes a client may pipeline while its previous request is being handled; past
// this the socket is no longer read until the reply is written.
constexpr std::size_t kPipelineLimit = 1 << 20;
// After a refusal that leaves a body unread, the rest is read and dropped for a
// while, so that closing does not reset the connection before the client has
// read the refusal.
constexpr std::chrono::milliseconds kDrainTime{2000};
constexpr std::size_t kDrainBytes = 64u << 20;
// Reads while waiting for a request start small, so that many quiet
// connections hold little memory; bodies are read in larger pieces.
constexpr std::size_t kSmallRead = 4096;
constexpr std::size_t kLargeRead = 64 * 1024;
// A streamed body (an upload of hundreds of MiB) is read in larger pieces:
// every read that waits costs a wake-up, which dominates at this size.
constexpr std::size_t kStreamRead = 256 * 1024;
constexpr std::string_view kTooLarge = "Failed to buffer the request body: length limit exceeded";
constexpr std::string_view kHttpLog = "veld_mark::http";

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

std::int64_t ticks(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::int64_t ticks_of(std::chrono::milliseconds span) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(span).count();
}

std::int64_t ticks_after(Clock::time_point now, std::chrono::milliseconds limit) {
  return ticks(now) + ticks_of(limit);
}

// A request the parser refused (as opposed to a client that went away mid-way).
bool is_malformed(const error_code& ec) {
  return ec.category() == beast_http::make_error_code(beast_http::error::bad_method).category() &&
         ec != beast_http::error::end_of_stream && ec != beast_http::error::partial_message &&
         ec != beast_http::error::body_limit && ec != beast_http::error::header_limit;
}

// Whether a connection waits in the listener's queue now. The queue's own
// state, asked without waiting: a reactor's readiness may be out of date.
bool connection_waiting(tcp::acceptor& acceptor) {
  pollfd pending{acceptor.native_handle(), POLLIN, 0};
  return ::poll(&pending, 1, 0) > 0 && (pending.revents & POLLIN) != 0;
}

// A strand for one connection. Over an io_context the strand wraps its executor
// directly rather than the type-erased one: each handler then costs one type
// erasure instead of two.
asio::any_io_executor connection_strand(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*io);
  }
  return asio::make_strand(executor);
}

}  // namespace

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

class Connection;

// What the listener and its connections share: the service, the limits, the
// set of live ordinary connections and the stop state.
class ServerCore : public std::enable_shared_from_this<ServerCore> {
 public:
  ServerCore(std::shared_ptr<const Service> shared_service, ServerLimits server_limits)
      : service(std::move(shared_service)),
        limits(std::move(server_limits)),
        cap(this->limits.max_connections ? this->limits.max_connections
                                         : default_connection_caps().ordinary),
        upgraded_cap(this->limits.max_upgraded ? this->limits.max_upgraded
                                               : default_connection_caps().upgraded) {}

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
  std::optional<asio::strand<asio::any_io_executor>> accept_strand;
  tcp::acceptor* acceptor = nullptr;
  std::optional<asio::steady_timer> room;
  std::optional<asio::steady_timer> sweep_timer;
  // Which wait of the accept loop is pending; on accept_strand only, so that a
  // late wake-up never cancels an accept.
  bool awaiting_arrival = false;
  std::optional<asio::experimental::concurrent_channel<void(error_code)>> drained;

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

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<ServerCore> core, tcp::socket socket)
      : core_(std::move(core)), strand_(socket.get_executor()), stream_(std::move(socket)) {}

  // The connection's strand; fixed, so other threads may read it at any time.
  const asio::any_io_executor& executor() const { return strand_; }

  asio::awaitable<void> run() {
    // A failed connection is closed; nothing else depends on it.
    try {
      co_await serve();
    } catch (const std::exception& e) {
      logging::debug(kHttpLog, "serving a connection failed; it is closed",
                     {{"error", base::join_error_chain(e)}});
    } catch (...) {
      logging::debug(kHttpLog, "serving a connection failed; it is closed",
                     {{"error", "an exception of unknown type"}});
    }
    enter_untimed(Phase::Closed);
    if (!handed_over_) close();
    core_->remove(this);
  }

  // Runs on the connection's strand.
  void request_stop() {
    stopping_ = true;
    // A request not fully received yet is given up; a running handler and a
    // reply being written are finished first.
    switch (phase_.load(std::memory_order_relaxed)) {
      case Phase::Idle:
      case Phase::Header:
      case Phase::Body:
      case Phase::Draining:
        abort_io();
        break;
      default:
        break;
    }
  }

  std::int64_t deadline() const { return deadline_.load(std::memory_order_relaxed); }
  // Waiting for a request's first byte: what at the cap may be shed. Any thread.
  bool idle() const { return phase_.load(std::memory_order_relaxed) == Phase::Idle; }
  // A request still arriving (header or body) whose first byte came at least
  // `grace` before `now`: the bytes per second it has brought; nothing for any
  // other connection. Any thread.
  std::optional<double> stalled_rate(std::int64_t now) const {
    const Phase phase = phase_.load(std::memory_order_relaxed);
    if (phase != Phase::Header && phase != Phase::Body) return std::nullopt;
    const std::int64_t age = now - request_start_.load(std::memory_order_relaxed);
    if (age < grace_ticks()) return std::nullopt;
    return static_cast<double>(request_bytes_.load(std::memory_order_relaxed)) * 1e9 /
           static_cast<double>(age);
  }
  // When a request still arriving passes its grace; kNever for any other connection.
  std::int64_t grace_end() const {
    const Phase phase = phase_.load(std::memory_order_relaxed);
    if (phase != Phase::Header && phase != Phase::Body) return kNever;
    return request_start_.load(std::memory_order_relaxed) + grace_ticks();
  }

  // Closes the connection when it still may be shed (idle, or a request past
  // its grace), on its strand; false when that changed meanwhile (or it is gone).
  asio::awaitable<bool> shed() {
    const bool idle_now = phase_.load(std::memory_order_relaxed) == Phase::Idle;
    if (given_up() || (!idle_now && !stalled_rate(ticks(core_->now())))) co_return false;
    shed_ = true;
    enter_untimed(Phase::Closed);
    close();  // the descriptor goes now; the coroutine ends at its read
    co_return true;
  }

  // Whether the sweep at `now` has something to do here. Any thread.
  bool sweep_due(std::int64_t now) const {
    const Phase phase = phase_.load(std::memory_order_relaxed);
    if (phase == Phase::Handling) return !watched_.load(std::memory_order_relaxed);
    return deadline_.load(std::memory_order_relaxed) <= now;
  }

  // Runs on the connection's strand.
  void on_sweep(std::int64_t now) {
    const Phase phase = phase_.load(std::memory_order_relaxed);
    if (phase == Phase::Handling) {
      arm_watch();
    } else if (phase != Phase::Closed && deadline_.load(std::memory_order_relaxed) <= now) {
      timed_out_ = true;
      abort_io();
    }
  }

  // Cancels what the connection's coroutine awaits (the handler's operation)
  // when the client has gone; bound to the coroutine when it is spawned.
  asio::cancellation_signal handler_cancel;

 private:
  enum class Phase : std::uint8_t { Idle, Header, Body, Handling, Writing, Draining, Closed };

  // The body of a route that streams it, read as its handler asks (below).
  class StreamedBody;

  // The phase and its deadline, read by the sweep from other threads.
  void enter(Phase phase, std::chrono::milliseconds limit) {
    deadline_.store(ticks_after(core_->now(), limit), std::memory_order_relaxed);
    phase_.store(phase, std::memory_order_relaxed);
  }
  void enter_untimed(Phase phase) {
    deadline_.store(kNever, std::memory_order_relaxed);
    phase_.store(phase, std::memory_order_relaxed);
  }
  // A request's first byte has come (with what is buffered of it): its age and
  // progress count from here.
  void begin_request() {
    request_start_.store(ticks(core_->now()), std::memory_order_relaxed);
    request_bytes_.store(buffer_.size(), std::memory_order_relaxed);
  }
  void count_received(std::size_t n) {
    request_bytes_.store(request_bytes_.load(std::memory_order_relaxed) + n,
                         std::memory_order_relaxed);
  }
  std::int64_t grace_ticks() const { return ticks_of(core_->limits.request_grace); }
  // Stopping, timed out or shed: every read or write of the request phases ends.
  bool given_up() const { return stopping_ || timed_out_ || shed_; }
  void abort_io() {
    error_code ec;
    stream_.socket().cancel(ec);
  }

  // Serves requests one after the other until the connection is to close.
  // (One coroutine for all of them: a frame per request would cost an
  // allocation per request.)
  asio::awaitable<void> serve();
  // Feeds buffered and newly read bytes to the parser until it has the header
  // (or, with `body`, the whole request). Enforces the chunk-line and trailer
  // limits, reported as bad_chunk and header_limit.
  asio::awaitable<error_code> read_request(RequestParser& parser, bool body);
  error_code chunk_limits() const;
  std::size_t read_room(bool body) const {
    const std::size_t spare = buffer_.capacity() - buffer_.size();
    return body ? kLargeRead : std::clamp(spare, kSmallRead, kLargeRead);
  }

  // The departed-client watch (see the class comment of HttpServer): a read
  // kept pending while the handler runs; `cancel` is set when the client has gone.
  void arm_watch();
  void watch_client();
  void on_watch_read(error_code ec, std::size_t n);
  // Ends the watch once the handler is done; returns when its read has ended.
  asio::awaitable<void> end_watch();
  // False when the reply did not go out whole, or when its body is ended by the
  // close (HTTP/1.0 without a length): the connection then serves nothing more.
  asio::awaitable<bool> write_reply(HttpResponse& res, const HttpRequest& req, bool keep_alive);
  // Every write of a reply goes through these: each write is given the
  // write-progress time, so a client that stops reading is let go.
  // `header_only` stops once the header is out (HEAD, or a body pulled after it).
  asio::awaitable<error_code> write_progressing(beast_http::serializer<false, ReplyBody>& sr,
                                                bool header_only = false);
  asio::awaitable<error_code> write_progressing(asio::const_buffer bytes);
  asio::awaitable<error_code> write_progressing(std::array<asio::const_buffer, 3> buffers);
  // Writes the header of `res`, then the pieces of `source`: as they come when
  // the header gives the length, else as chunks. One piece is in memory at a
  // time, and the next is pulled only once the client has taken the last. False
  // when the client stalled or went, or the source failed or broke its length.
  asio::awaitable<bool> write_streamed(HttpResponse& res, BodySource& source);
  asio::awaitable<void> refuse_and_close(HttpResponse res, const HttpRequest& req,
                                         bool body_unread);
  void close() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  std::shared_ptr<ServerCore> core_;
  const asio::any_io_executor strand_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::atomic<Phase> phase_{Phase::Idle};
  std::atomic<std::int64_t> deadline_{kNever};
  // The request being received: when its first byte came, and the bytes read
  // for it so far (written on the strand only, read by the accept loop).
  std::atomic<std::int64_t> request_start_{kNever};
  std::atomic<std::uint64_t> request_bytes_{0};
  // The sweep has looked at the running handler (armed the watch or found no
  // need); reset for each handler.
  std::atomic<bool> watched_{false};
  bool stopping_ = false;
  bool timed_out_ = false;
  bool shed_ = false;
  bool client_gone_ = false;
  bool handed_over_ = false;
  // The watch: whether its read is pending, whether the handler still runs,
  // the request's flag, and the wake-up of end_watch().
  bool watching_ = false;
  bool handler_running_ = false;
  const CancelFlag* cancel_ = nullptr;  // the running handler's, in its context
  // The running handler's streamed body; the watch waits while it is unread.
  const StreamedBody* streamed_ = nullptr;
  std::optional<asio::steady_timer> watch_ended_;
};

// The body of a streamed route, taken off the socket only when the handler asks
// (request_body.h). The parser, moved over from the header's before any body
// byte was parsed, decodes chunks and counts the bytes against the route's
// limit; a declared length over it fails the first read without taking a
// byte. "Expect: 100-continue" is answered at that first read, so a refused or
// over-long request never invites its body. Reads have the body-progress time;
// between them the handler runs untimed. A read that loses the client sets the
// request's CancelFlag. Runs on the connection's strand, inside its coroutine.
class Connection::StreamedBody final : public RequestBody {
 public:
  StreamedBody(Connection& conn, RequestParser&& header, std::uint64_t limit,
               bool expects_continue)
      : conn_(conn),
        parser_(std::move(header)),
        limit_(limit),
        expects_continue_(expects_continue),
        piece_(std::make_unique<char[]>(kStreamRead)) {
    parser_.body_limit(limit);
    parser_.eager(true);
  }

  // The whole body has been read: the connection may serve another request.
  bool complete() const { return !failed_ && parser_.is_done(); }

  asio::awaitable<std::string_view> next() override {
    if (failed_) fail();
    if (parser_.is_done()) co_return std::string_view();
    if (!begun_) {
      begun_ = true;
      if (auto length = parser_.content_length(); length && *length > limit_) fail();
      if (expects_continue_) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        conn_.enter(Phase::Body, conn_.core_->limits.body_progress);
        const error_code ec =
            co_await conn_.write_progressing(asio::buffer(kContinue.data(), kContinue.size()));
        conn_.enter_untimed(Phase::Handling);
        if (ec) fail(true);
      }
    }
    for (;;) {
      auto& body = parser_.get().body();
      body.data = piece_.get();
      body.size = kStreamRead;
      body.more = true;
      if (conn_.buffer_.size() > 0) {
        error_code ec;
        const std::size_t n = parser_.put(conn_.buffer_.data(), ec);
        conn_.buffer_.consume(n);
        const std::size_t got = kStreamRead - parser_.get().body().size;
        if (ec == beast_http::error::need_buffer || ec == beast_http::error::need_more) ec = {};
        if (ec) fail();
        if (got > 0) co_return std::string_view(piece_.get(), got);
        if (parser_.is_done()) co_return std::string_view();
        if (n > 0) continue;
      }
      if (parser_.chunked() && conn_.chunk_limits()) fail();
      if (conn_.given_up()) fail(true);
      conn_.enter(Phase::Body, conn_.core_->limits.body_progress);
      error_code ec;
      const std::size_t n = co_await conn_.stream_.socket().async_read_some(
          conn_.buffer_.prepare(kStreamRead), asio::redirect_error(asio::use_awaitable, ec));
      conn_.buffer_.commit(n);
      conn_.count_received(n);
      conn_.enter_untimed(Phase::Handling);
      // An end of stream too: the body was cut short.
      if (ec || conn_.given_up()) fail(true);
    }
  }

 private:
  // `client_lost`: the client went away, stalled or the server stops, so
  // nobody reads a reply and the request's work is cancelled. A body over the
  // limit or malformed leaves a client that waits for the handler's refusal:
  // its flag stays clear, or the refusal would be replaced by the reply for
  // abandoned requests.
  [[noreturn]] void fail(bool client_lost = false) {
    failed_ = true;
    if (client_lost && conn_.cancel_) conn_.cancel_->set();
    throw BodyReadError("the request body could not be read");
  }

  Connection& conn_;
  BodyParser parser_;
  const std::uint64_t limit_;
  const bool expects_continue_;
  bool begun_ = false;
  bool failed_ = false;
  std::unique_ptr<char[]> piece_;
};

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

asio::awaitable<void> Connection::serve() {
  for (;;) {
    error_code ec;
    if (buffer_.size() == 0) {
      // Idle: waiting for a request's first byte. A stop closes the connection
      // here at once. (A read rather than a readiness wait: a readiness the
      // reactor saw before the last read took the bytes can end a wait with
      // nothing to read, and a connection that woke that way was no longer idle.)
      enter(Phase::Idle, core_->limits.idle);
      if (given_up()) co_return;
      core_->note_idle();
      const std::size_t n = co_await stream_.socket().async_read_some(
          buffer_.prepare(read_room(false)), asio::redirect_error(asio::use_awaitable, ec));
      buffer_.commit(n);
      if (ec || given_up()) co_return;
    }

    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // the route's limit is applied once the header is known
    begin_request();
    enter(Phase::Header, core_->limits.header);
    // Most requests arrive whole: the header is parsed from what is buffered,
    // and only a part request needs the reading loop.
    if (buffer_.size() > 0) {
      buffer_.consume(parser.put(buffer_.data(), ec));
      if (ec == beast_http::error::need_more) ec = {};
    }
    if (!ec && !parser.is_header_done()) ec = co_await read_request(parser, false);
    // (Replies are built in statements of their own before being awaited on:
    // GCC 12 destroys some temporaries of a co_await expression twice.)
    std::optional<HttpResponse> refusal;
    if (ec) {
      if (ec == beast_http::error::header_limit) {
        refusal = text_response(beast_http::status::request_header_fields_too_large,
                                "Request Header Fields Too Large");
      } else if (is_malformed(ec)) {
        refusal = text_response(beast_http::status::bad_request, "Bad Request");
      }
      if (refusal) co_await refuse_and_close(std::move(*refusal), parser.get(), true);
      co_return;
    }

    const Service& service = *core_->service;
    // Set for a route that reads its body itself: its limit.
    std::optional<std::uint64_t> streamed_limit;
    // The fields of a chunked request's header, by address: a trailer field is
    // inserted beside the header's field of its name, so only identity tells
    // them apart.
    std::vector<const void*> header_fields;
    {
      const HttpRequest& header = parser.get();
      if (auto reason = framing_refusal(header)) {
        refusal = text_response(beast_http::status::bad_request, *reason);
        co_await refuse_and_close(std::move(*refusal), header, true);
        co_return;
      }
      refusal = service.admit(header);
      if (refusal && parser.is_done()) {
        // Nothing unread: the connection can serve the client's next request.
        const bool keep_alive = header.keep_alive() && !stopping_;
        const bool written = co_await write_reply(*refusal, header, keep_alive);
        if (written && !keep_alive) close();
        if (!written || !keep_alive) co_return;
        continue;
      }
      if (refusal) {
        co_await refuse_and_close(std::move(*refusal), header, true);
        co_return;
      }
      if (!parser.is_done() && service.streams_body(header)) {
        streamed_limit = service.body_limit(header);
      } else if (!parser.is_done()) {
        const std::uint64_t limit = service.body_limit(header);
        if (auto length = parser.content_length(); length && *length > limit) {
          refusal = service.refuse(header, beast_http::status::payload_too_large, kTooLarge);
          co_await refuse_and_close(std::move(*refusal), header, true);
          co_return;
        }
        parser.body_limit(limit);
        if (parser.chunked()) {
          for (const auto& field : header) header_fields.push_back(&field);
          std::sort(header_fields.begin(), header_fields.end());
        }
        enter(Phase::Body, core_->limits.body_progress);
        if (header.version() >= 11 && beast::iequals(header[beast_http::field::expect], "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          ec = co_await write_progressing(asio::buffer(kContinue.data(), kContinue.size()));
          if (ec) co_return;
          enter(Phase::Body, core_->limits.body_progress);
        }
        parser.eager(true);
        ec = co_await read_request(parser, true);
        if (ec == beast_http::error::body_limit) {
          refusal = service.refuse(header, beast_http::status::payload_too_large, kTooLarge);
        } else if (ec == beast_http::error::header_limit) {
          refusal = text_response(beast_http::status::request_header_fields_too_large,
                                  "Request Header Fields Too Large");
        } else if (ec && is_malformed(ec)) {
          refusal = text_response(beast_http::status::bad_request, "Bad Request");
        }
        if (refusal) co_await refuse_and_close(std::move(*refusal), header, true);
        if (ec) co_return;
      }
    }

    if (!header_fields.empty()) {
      // The guard judged the header alone: trailer fields are dropped rather
      // than believed.
      HttpRequest& message = parser.get();
      for (auto it = message.begin(); it != message.end();) {
        const void* field = &*it;
        if (std::binary_search(header_fields.begin(), header_fields.end(), field)) {
          ++it;
        } else {
          it = message.erase(it);
        }
      }
    }
    std::unique_ptr<StreamedBody> streamed;
    HttpRequest request;
    if (streamed_limit) {
      // The handler gets the header; the body stays on the connection for it.
      request = HttpRequest(parser.get().base());
      const bool expects_continue =
          request.version() >= 11 && beast::iequals(request[beast_http::field::expect], "100-continue");
      streamed = std::make_unique<StreamedBody>(*this, std::move(parser), *streamed_limit,
                                                expects_continue);
    } else {
      request = parser.release();
    }

    // The handler runs in this coroutine. A sweep that finds it still running
    // arms the watch, which on the client's departure sets the flag and cancels
    // the handler's pending operation through this coroutine's cancellation slot.
    RequestContext ctx(std::move(request), CancelFlag());
    if (streamed) ctx.set_body(streamed.get());
    streamed_ = streamed.get();
    cancel_ = &ctx.cancel_flag();
    watched_.store(false, std::memory_order_relaxed);
    enter_untimed(Phase::Handling);
    handler_running_ = true;
    HttpResponse res = co_await service.handle(ctx);
    handler_running_ = false;
    cancel_ = nullptr;
    streamed_ = nullptr;
    if (client_gone_) {
      // The cancellation the watch emitted would end every later await here.
      co_await asio::this_coro::reset_cancellation_state();
    }
    if (watching_) co_await end_watch();

    if (auto upgrade = ctx.take_upgrade()) {
      std::shared_ptr<void> slot = core_->claim_upgrade();
      if (!slot) {
        // Every place for upgraded connections is taken: the page is told to
        // come back later rather than the server running out of descriptors.
        logging::warn(kHttpLog, "upgraded connection limit reached; refusing an upgrade",
                      {{"limit", std::to_string(core_->upgraded_cap)}});
        refusal = service.refuse(ctx.http(), beast_http::status::service_unavailable,
                                 "Too many open WebSocket connections");
        co_await refuse_and_close(std::move(*refusal), ctx.http(), false);
        co_return;
      }
      // The new owner answers the handshake; the connection is no longer ours to
      // wait for when the server stops, nor to time out.
      handed_over_ = true;
      enter_untimed(Phase::Closed);
      core_->remove(this);
      // The place is held until the new owner's handler returns.
      asio::co_spawn(
          strand_,
          [upgrade = std::move(upgrade),
           conn = UpgradedConnection{std::move(stream_), ctx.http(), std::move(buffer_)},
           slot = std::move(slot)]() mutable -> asio::awaitable<void> {
            co_await upgrade(std::move(conn));
          },
          asio::detached);
      co_return;
    }

    if (streamed && !streamed->complete()) {
      // The handler answered before its body ended (or could not read it): the
      // reply goes out, then the rest is read and dropped for a while before
      // the close, so the client reads the reply instead of a reset.
      if (!timed_out_ && !shed_) co_await refuse_and_close(std::move(res), ctx.http(), true);
      co_return;
    }

    // A client that went away may only have shut its sending side: it still
    // gets its reply, and the connection ends after it.
    const bool keep_alive = ctx.http().keep_alive() && !stopping_ && !client_gone_;
    // (GCC 12 miscompiles co_await inside a condition: keep it a statement.)
    const bool written = co_await write_reply(res, ctx.http(), keep_alive);
    if (!written || !keep_alive) co_return;
  }
}

asio::awaitable<error_code> Connection::read_request(RequestParser& parser, bool body) {
  error_code ec;
  for (;;) {
    if (buffer_.size() > 0) {
      const std::size_t n = parser.put(buffer_.data(), ec);
      buffer_.consume(n);
      if (body ? parser.is_done() : parser.is_header_done()) co_return error_code{};
      if (ec && ec != beast_http::error::need_more) co_return ec;
      const bool progressed = !ec && n > 0;
      ec = {};
      if (progressed) continue;
    }
    if (body && parser.chunked()) {
      if (error_code limit = chunk_limits()) co_return limit;
    }
    if (given_up()) co_return asio::error::operation_aborted;
    const std::size_t n = co_await stream_.socket().async_read_some(
        buffer_.prepare(read_room(body)), asio::redirect_error(asio::use_awaitable, ec));
    buffer_.commit(n);
    count_received(n);
    if (given_up()) co_return asio::error::operation_aborted;
    if (ec == asio::error::eof) {
      co_return parser.got_some() ? error_code(beast_http::error::partial_message)
                                  : error_code(beast_http::error::end_of_stream);
    }
    if (ec) co_return ec;
    // A body has its time between reads that bring bytes, not in all.
    if (body) enter(Phase::Body, core_->limits.body_progress);
  }
}

error_code Connection::chunk_limits() const {
  // What the parser left unread is one unfinished element: a chunk-size line
  // (after the end of the previous chunk's data), or the last chunk with its
  // trailer section, which the parser reads whole.
  const auto* data = static_cast<const char*>(buffer_.data().data());
  const std::string_view pending(data, buffer_.size());
  std::string_view line = pending;
  if (line.starts_with("\r\n")) line.remove_prefix(2);
  if (line.find('\n') == std::string_view::npos) {
    return line.size() > kChunkLineLimit ? error_code(beast_http::error::bad_chunk) : error_code();
  }
  return pending.size() > kHeaderLimit ? error_code(beast_http::error::header_limit) : error_code();
}

void Connection::arm_watch() {
  // While the handler reads its body the socket is the handler's: the watch
  // waits, and a later sweep arms it once the body has been read.
  if (streamed_ && !streamed_->complete()) return;
  watched_.store(true, std::memory_order_relaxed);
  if (handler_running_ && !watching_ && !client_gone_) watch_client();
}

void Connection::watch_client() {
  if (buffer_.size() >= kPipelineLimit) return;  // enough buffered: stop reading
  watching_ = true;
  auto self = shared_from_this();
  // The socket's executor is the connection's strand, so the completion runs
  // there, serialised with this coroutine.
  stream_.socket().async_read_some(
      buffer_.prepare(kLargeRead),
      [self](error_code ec, std::size_t n) mutable { self->on_watch_read(ec, n); });
}

void Connection::on_watch_read(error_code ec, std::size_t n) {
  watching_ = false;
  if (!ec) {
    buffer_.commit(n);  // pipelined bytes: the next request's
    if (handler_running_) {
      watch_client();
      return;
    }
  } else if (ec != asio::error::operation_aborted && handler_running_) {
    client_gone_ = true;
    if (cancel_) cancel_->set();
    handler_cancel.emit(asio::cancellation_type::terminal);
  }
  if (watch_ended_) watch_ended_->cancel();
}

asio::awaitable<void> Connection::end_watch() {
  if (!watching_) co_return;
  error_code ignored;
  stream_.socket().cancel(ignored);
  if (!watch_ended_) watch_ended_.emplace(strand_);
  while (watching_) {
    watch_ended_->expires_at(asio::steady_timer::time_point::max());
    co_await watch_ended_->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<bool> Connection::write_reply(HttpResponse& res, const HttpRequest& req,
                                              bool keep_alive) {
  res.version(req.version() == 10 ? 10 : 11);
  res.keep_alive(keep_alive);
  const bool head = req.method() == beast_http::verb::head;
  // Taken out so that the serializer below only ever sees the text.
  std::shared_ptr<BodySource> source = std::move(res.body().stream);
  const unsigned code = res.result_int();
  if (code / 100 == 1 || code == 204) {
    res.body().clear();
    source.reset();
    res.erase(beast_http::field::content_length);
  } else if (code == 304) {
    res.body().clear();
    source.reset();
  } else if (source) {
    // A HEAD reply gets the framing of its GET, without pulling the body.
    if (auto length = source->length()) {
      res.chunked(false);
      res.content_length(*length);
    } else {
      res.erase(beast_http::field::content_length);
      res.chunked(res.version() == 11);
      if (res.version() != 11) res.keep_alive(false);  // only the close can end it
    }
    if (head) source.reset();
  } else if (res.chunked() && res.version() == 11) {
    // A compressed reply goes out chunked, without a length.
    if (head) res.body().clear();
  } else if (head) {
    if (res.chunked()) res.chunked(false);  // HTTP/1.0 knows no chunks
    // Headers of the GET reply, without its body.
    if (!res.body().empty()) res.prepare_payload();
    res.body().clear();
  } else {
    if (res.chunked()) res.chunked(false);  // HTTP/1.0 knows no chunks
    res.prepare_payload();
  }
  if (source) {
    const bool written = co_await write_streamed(res, *source);
    // A body that only the close can end also ends a connection meant to be kept.
    co_return written && (res.keep_alive() || !keep_alive);
  }
  beast_http::serializer<false, ReplyBody> sr(res);
  // The header only for HEAD: a chunked HEAD reply must not end with an empty chunk.
  const error_code ec = co_await write_progressing(sr, head);
  co_return !ec;
}

asio::awaitable<error_code> Connection::write_progressing(beast_http::serializer<false, ReplyBody>& sr,
                                                          bool header_only) {
  error_code ec;
  if (header_only) sr.split(true);
  while (!(header_only ? sr.is_header_done() : sr.is_done())) {
    if (timed_out_) co_return asio::error::timed_out;
    enter(Phase::Writing, core_->limits.write_progress);
    co_await beast_http::async_write_some(stream_.socket(), sr,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  co_return ec;
}

asio::awaitable<error_code> Connection::write_progressing(asio::const_buffer bytes) {
  const Phase phase = phase_.load(std::memory_order_relaxed);
  error_code ec;
  while (bytes.size() > 0) {
    if (given_up()) co_return asio::error::operation_aborted;
    // The phase stays what it was (a body waiting for its 100-continue keeps
    // its stop behaviour); only the deadline follows the write.
    enter(phase, core_->limits.write_progress);
    const std::size_t n = co_await stream_.socket().async_write_some(
        bytes, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    bytes += n;
  }
  co_return ec;
}

asio::awaitable<error_code> Connection::write_progressing(
    std::array<asio::const_buffer, 3> buffers) {
  beast::buffers_suffix<std::array<asio::const_buffer, 3>> rest(buffers);
  error_code ec;
  while (beast::buffer_bytes(rest) != 0) {
    if (timed_out_) co_return asio::error::timed_out;
    enter(Phase::Writing, core_->limits.write_progress);
    const std::size_t n = co_await stream_.socket().async_write_some(
        rest, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    rest.consume(n);
  }
  co_return ec;
}

asio::awaitable<bool> Connection::write_streamed(HttpResponse& res, BodySource& source) {
  beast_http::serializer<false, ReplyBody> sr(res);
  error_code ec = co_await write_progressing(sr, true);
  bool ok = !ec;
  const bool chunked = res.chunked();
  const std::optional<std::uint64_t> length = chunked ? std::nullopt : source.length();
  std::uint64_t sent = 0;
  char size_line[24];
  while (ok) {
    std::string_view piece;
    // Once the header is out, a body that cannot be finished can only be cut.
    try {
      piece = source.next();
    } catch (const std::exception& e) {
      logging::debug(kHttpLog, "the source of a streamed reply failed; the reply is cut",
                     {{"error", base::join_error_chain(e)}});
      ok = false;
      break;
    } catch (...) {
      logging::debug(kHttpLog, "the source of a streamed reply failed; the reply is cut",
                     {{"error", "an exception of unknown type"}});
      ok = false;
      break;
    }
    if (piece.empty()) break;
    if (length && piece.size() > *length - sent) {
      ok = false;
      break;
    }
    sent += piece.size();
    std::array<asio::const_buffer, 3> buffers{asio::buffer(piece.data(), piece.size()),
                                              asio::const_buffer(), asio::const_buffer()};
    if (chunked) {
      const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
      buffers = {asio::buffer(size_line, static_cast<std::size_t>(n)), buffers[0],
                 asio::buffer("\r\n", 2)};
    }
    ec = co_await write_progressing(buffers);
    ok = !ec;
  }
  if (ok && length && sent != *length) ok = false;  // the source ended early
  if (ok && chunked) {
    const std::array<asio::const_buffer, 3> last{asio::buffer("0\r\n\r\n", 5),
                                                 asio::const_buffer(), asio::const_buffer()};
    ec = co_await write_progressing(last);
    ok = !ec;
  }
  co_return ok;
}

asio::awaitable<void> Connection::refuse_and_close(HttpResponse res, const HttpRequest& req,
                                                   bool body_unread) {
  const bool written = co_await write_reply(res, req, false);
  if (!written) co_return;
  error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (!body_unread) co_return;
  enter(Phase::Draining, kDrainTime);
  std::size_t drained = 0;
  while (drained < kDrainBytes && !given_up()) {
    buffer_.clear();
    auto [rec, n] = co_await stream_.socket().async_read_some(buffer_.prepare(kLargeRead),
                                                              asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    drained += n;
  }
  buffer_.clear();
}

}  // namespace detail

HttpServer::HttpServer(std::shared_ptr<const Service> service, ServerLimits limits)
    : core_(std::make_shared<detail::ServerCore>(std::move(service), std::move(limits))) {}

HttpServer::~HttpServer() = default;

void HttpServer::stop() { core_->stop(); }

void HttpServer::sweep() { core_->sweep(); }

std::size_t HttpServer::open_connections() const { return core_->open(); }

std::size_t HttpServer::idle_connections() const { return core_->idle(); }

std::size_t HttpServer::open_upgraded() const { return core_->open_upgraded(); }

std::optional<Clock::time_point> HttpServer::earliest_deadline() const {
  const std::int64_t earliest = core_->earliest_deadline();
  if (earliest == kNever) return std::nullopt;
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(earliest)));
}

asio::awaitable<void> HttpServer::serve(tcp::acceptor& acceptor, asio::awaitable<void> shutdown) {
  auto executor = co_await asio::this_coro::executor;
  auto core = core_;
  core->accept_strand.emplace(asio::make_strand(executor));
  core->acceptor = &acceptor;
  core->room.emplace(*core->accept_strand);
  core->sweep_timer.emplace(*core->accept_strand);
  core->drained.emplace(executor, 1);

  asio::co_spawn(
      *core->accept_strand,
      [core, trigger = std::move(shutdown)]() mutable -> asio::awaitable<void> {
        co_await std::move(trigger);
        core->stop();
      },
      asio::detached);

  if (core->limits.sweep_interval.count() > 0) {
    asio::co_spawn(
        *core->accept_strand,
        [core]() -> asio::awaitable<void> {
          for (;;) {
            core->sweep_timer->expires_after(core->limits.sweep_interval);
            auto [ec] = co_await core->sweep_timer->async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec) break;  // serving has ended
            core->sweep();
          }
        },
        asio::detached);
  }

  asio::co_spawn(
      *core->accept_strand,
      [core, &acceptor]() -> asio::awaitable<void> {
        bool at_cap = false;
        bool failing = false;
        while (!core->stopping()) {
          if (!core->has_room()) {
            // At the cap: wait for a connection to arrive (or for room), then
            // make room for it by closing the longest-idle one.
            core->awaiting_arrival = true;
            auto [wait_ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                                          asio::as_tuple(asio::use_awaitable));
            core->awaiting_arrival = false;
            if (core->stopping() || !acceptor.is_open()) break;
            if (wait_ec) continue;  // room was made meanwhile
            // A readiness the reactor saw for a connection that an accept
            // already took can end the wait with nobody waiting; shedding on
            // it would close a connection for no one.
            if (!connection_waiting(acceptor)) continue;
            bool shed = false;
            if (auto victim = core->next_to_shed(ticks(core->now()))) {
              auto shedding = victim->shed();
              shed = co_await asio::co_spawn(victim->executor(), std::move(shedding),
                                             asio::use_awaitable);
            }
            if (!shed) {
              if (!core->wait_for_room()) continue;
              // One that went idle before the wait was set up would not wake it.
              if (core->next_to_shed(ticks(core->now()))) continue;
              if (!at_cap) {
                logging::warn(kHttpLog,
                              "connection limit reached and none is idle; new connections wait "
                              "until one closes or goes idle",
                              {{"limit", std::to_string(core->cap)}});
              }
              at_cap = true;
              core->room->expires_at(asio::steady_timer::time_point::max());
              // On the steady clock the wait also ends when the first request
              // still within its grace passes it; a clock of the caller's is
              // followed by its sweeps.
              if (const std::int64_t grace_end = core->next_grace_end();
                  !core->limits.clock && grace_end != kNever) {
                core->room->expires_after(std::chrono::nanoseconds(
                    std::max<std::int64_t>(0, grace_end - ticks(core->now()))));
              }
              co_await core->room->async_wait(asio::as_tuple(asio::use_awaitable));
              continue;
            }
            if (!at_cap) {
              logging::warn(kHttpLog,
                            "connection limit reached; the longest-idle connections make room "
                            "for new ones",
                            {{"limit", std::to_string(core->cap)}});
            }
            at_cap = true;
          } else {
            at_cap = false;
          }
          asio::any_io_executor conn_strand = connection_strand(acceptor.get_executor());
          auto [ec, socket] =
              co_await acceptor.async_accept(conn_strand, asio::as_tuple(asio::use_awaitable));
          if (ec) {
            if (!acceptor.is_open() || core->stopping()) break;
            if (!failing) {
              logging::warn(kHttpLog, "accepting a connection failed; trying again",
                            {{"error", ec.message()}});
            }
            failing = true;
            // Out of descriptors and the like: wait a moment instead of spinning.
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
          }
          failing = false;
          error_code ignored;
          socket.set_option(tcp::no_delay(true), ignored);
          auto conn = std::make_shared<detail::Connection>(core, std::move(socket));
          if (!core->add(conn)) break;
          asio::co_spawn(
              conn->executor(), [conn]() { return conn->run(); },
              asio::bind_cancellation_slot(conn->handler_cancel.slot(), asio::detached));
        }
        error_code ignored;
        acceptor.close(ignored);
        core->acceptor = nullptr;
        core->accept_ended();
      },
      asio::detached);

  co_await core->drained->async_receive(asio::as_tuple(asio::use_awaitable));
  asio::post(*core->accept_strand, [core] { core->sweep_timer->cancel(); });
}

}  // namespace qm::http

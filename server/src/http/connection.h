#pragma once
// Connection: one accepted ordinary connection of the HTTP server and its state
// machine. One coroutine (run) serves its requests one after the other on the
// connection's strand: it waits for a request's first byte (Idle), reads the
// header (Header) and the body (Body), runs the handler (Handling), writes the
// reply (Writing), and after a refusal that leaves a body unread drains it for
// a while (Draining) before closing (Closed). Each phase but Handling has a
// deadline from ServerLimits; the sweep and the accept loop read the phase and
// the deadline from other threads, which is why they are atomics.
//
// The listener and ServerCore use the first part of the interface; the request
// reader and the streamed request body (request_reading.h) and the reply
// writer (reply_writing.h) use the second, always on the connection's strand,
// inside its coroutine.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/cancel_flag.h"
#include "http/deadline_ticks.h"
#include "http/http_types.h"
#include "http/server_limits.h"

namespace qm::http {
class RequestContext;
struct UpgradedConnection;
}  // namespace qm::http

namespace qm::http::detail {

class ServerCore;
class StreamedRequestBody;
struct IncomingRequest;

enum class Phase : std::uint8_t { Idle, Header, Body, Handling, Writing, Draining, Closed };

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Reads of a body, of pipelined bytes and of a body drained after a refusal.
  static constexpr std::size_t kLargeRead = 64 * 1024;

  Connection(std::shared_ptr<ServerCore> core, boost::asio::ip::tcp::socket socket);

  // The connection's strand; fixed, so other threads may read it at any time.
  const boost::asio::any_io_executor& executor() const { return strand_; }

  // Serves the connection until it is to close, then leaves the core.
  boost::asio::awaitable<void> run();

  // --- For the listener and ServerCore.

  // Runs on the connection's strand.
  void request_stop();
  std::int64_t deadline() const { return deadline_.load(std::memory_order_relaxed); }
  // Waiting for a request's first byte: what at the cap may be shed. Any thread.
  bool idle() const { return phase_.load(std::memory_order_relaxed) == Phase::Idle; }
  // A request still arriving (header or body) whose first byte came at least
  // `grace` before `now`: the bytes per second it has brought; nothing for any
  // other connection. Any thread.
  std::optional<double> stalled_rate(std::int64_t now) const;
  // When a request still arriving passes its grace; kNever for any other connection.
  std::int64_t grace_end() const;
  // Closes the connection when it still may be shed (idle, or a request past
  // its grace), on its strand; false when that changed meanwhile (or it is gone).
  boost::asio::awaitable<bool> shed();
  // Whether the sweep at `now` has something to do here. Any thread.
  bool sweep_due(std::int64_t now) const;
  // Runs on the connection's strand.
  void on_sweep(std::int64_t now);

  // Cancels what the connection's coroutine awaits (the handler's operation)
  // when the client has gone; bound to the coroutine when it is spawned.
  boost::asio::cancellation_signal handler_cancel;

  // --- For the request reader, the reply writer and the streamed body.

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  boost::beast::flat_buffer& buffer() { return buffer_; }
  const ServerLimits& limits() const;
  Phase phase() const { return phase_.load(std::memory_order_relaxed); }
  // The phase and its deadline, read by the sweep from other threads.
  void enter(Phase phase, std::chrono::milliseconds limit);
  void enter_untimed(Phase phase) {
    deadline_.store(kNever, std::memory_order_relaxed);
    phase_.store(phase, std::memory_order_relaxed);
  }
  // Bytes of the request being received have come.
  void count_received(std::size_t n) {
    request_bytes_.store(request_bytes_.load(std::memory_order_relaxed) + n,
                         std::memory_order_relaxed);
  }
  // Stopping, timed out or shed: every read or write of the request phases ends.
  bool given_up() const { return stopping_ || timed_out_ || shed_; }
  bool timed_out() const { return timed_out_; }
  // The client is lost while its handler reads the body: the request's work
  // is cancelled.
  void cancel_request() const {
    if (cancel_) cancel_->set();
  }

 private:
  // What a step of serving a request leaves to do.
  enum class Next { Proceed, NextRequest, Close };

  // Serves requests one after the other until the connection is to close.
  boost::asio::awaitable<void> serve();
  // The steps of one request, in order; see connection.cpp.
  boost::asio::awaitable<bool> wait_for_request();
  boost::asio::awaitable<Next> read_header(IncomingRequest& incoming);
  boost::asio::awaitable<Next> admit(IncomingRequest& incoming);
  boost::asio::awaitable<Next> read_body(IncomingRequest& incoming);
  HttpRequest take_request(IncomingRequest& incoming,
                           std::unique_ptr<StreamedRequestBody>& streamed);
  boost::asio::awaitable<HttpResponse> run_handler(RequestContext& ctx,
                                                   const StreamedRequestBody* streamed);
  // (The handler's type spelled out, as UpgradeHandler is: its header is not
  // needed here.)
  boost::asio::awaitable<void> hand_over(
      RequestContext& ctx, std::function<boost::asio::awaitable<void>(UpgradedConnection)> upgrade);
  boost::asio::awaitable<bool> answer(HttpResponse& res, const RequestContext& ctx,
                                      const StreamedRequestBody* streamed);

  // A request's first byte has come (with what is buffered of it): its age and
  // progress count from here.
  void begin_request();
  std::int64_t grace_ticks() const;
  void abort_io() {
    boost::system::error_code ec;
    socket_.cancel(ec);
  }
  void close() {
    boost::system::error_code ec;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    socket_.close(ec);
  }

  // The departed-client watch (see the class comment of HttpServer): a read
  // kept pending while the handler runs; `cancel_` is set when the client has gone.
  void arm_watch();
  void watch_client();
  void on_watch_read(boost::system::error_code ec, std::size_t n);
  // Ends the watch once the handler is done; returns when its read has ended.
  boost::asio::awaitable<void> end_watch();

  std::shared_ptr<ServerCore> core_;
  const boost::asio::any_io_executor strand_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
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
  const StreamedRequestBody* streamed_ = nullptr;
  std::optional<boost::asio::steady_timer> watch_ended_;
};

}  // namespace qm::http::detail

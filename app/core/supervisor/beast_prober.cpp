/*
 * Runs each GET as a chain of callbacks on a single worker thread. get() builds an Exchange on the
 * caller's thread and posts its start(); from there connected(), written() and read() follow one
 * another while a timer runs beside them, and finish() hands over the outcome. As the handlers
 * share that one thread, an Exchange needs no lock.
 */
#include "core/supervisor/beast_prober.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <thread>

namespace qm::desktop {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using Tcp = asio::ip::tcp;

// A peer that went away: the connection was reset, or ended in an orderly way.
bool peerWentAway(const error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::eof || ec == http::error::end_of_stream ||
         ec == http::error::partial_message;
}

// One GET over its own connection. It keeps itself alive through the handlers
// it has pending; the first of the reply, an error and the time-out finishes it.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(asio::io_context& io, std::uint16_t port, std::string target,
           std::chrono::nanoseconds timeout, std::size_t bodyLimit,
           std::function<void(HttpOutcome)> done)
      : socket_(io),
        timer_(io),
        port_(port),
        timeout_(timeout),
        done_(std::move(done)),
        request_(http::verb::get, target, 11) {
    request_.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    request_.set(http::field::user_agent, "Quillmere");
    request_.set(http::field::connection, "close");
    parser_.body_limit(bodyLimit);
  }

  // Needs an Exchange already owned by a shared_ptr, because the handlers take shared_from_this();
  // the constructor could not do this work.
  void start() {
    // Armed once, before the connect, so the time-out covers the exchange as a whole and not each
    // step.
    timer_.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(timeout_));
    timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) self->finish(HttpOutcome::failed("timed out"));
    });
    const Tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port_);
    socket_.async_connect(
        endpoint, [self = shared_from_this()](const error_code& ec) { self->connected(ec); });
  }

 private:
  void connected(const error_code& ec) {
    // A refusal shows that nothing listens on the port, hence closed; other connect errors do not
    // show that and count as failed.
    if (ec == asio::error::connection_refused) return finish(HttpOutcome::closed(ec.message()));
    if (ec) return finish(HttpOutcome::failed(ec.message()));
    http::async_write(
        socket_, request_,
        [self = shared_from_this()](const error_code& e, std::size_t) { self->written(e); });
  }

  void written(const error_code& ec) {
    if (ec && peerWentAway(ec)) return finish(HttpOutcome::closed(ec.message()));
    if (ec) return finish(HttpOutcome::failed(ec.message()));
    http::async_read(
        socket_, buffer_, parser_,
        [self = shared_from_this()](const error_code& e, std::size_t n) { self->read(e, n); });
  }

  // `parsed`: the bytes the parser took in; it takes a line once it is whole.
  void read(const error_code& ec, std::size_t parsed) {
    if (!ec) {
      auto& reply = parser_.get();
      return finish(
          HttpOutcome::reply(static_cast<int>(reply.result_int()), std::move(reply.body())));
    }
    // Gone before a whole status line arrived: nothing holds the port for us.
    // A line that did arrive but reads as no HTTP reply is another program.
    if (!parser_.is_header_done() && peerWentAway(ec) && parsed == 0 && !receivedLineEnd()) {
      // For instance a peer that sends HTT and hangs up: no byte parsed and no line end in the
      // buffer.
      return finish(HttpOutcome::closed(ec.message()));
    }
    finish(HttpOutcome::failed(ec.message()));
  }

  // Searches the bytes the parser has left in the buffer: a whole line can wait there while the
  // parsed count is still 0.
  bool receivedLineEnd() const {
    const auto data = buffer_.data();
    const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    return bytes.find("\r\n") != std::string_view::npos;
  }

  void finish(HttpOutcome outcome) {
    // Cancelling the timer and closing the socket make pending handlers run with an error, and a
    // timer that had already expired may still report success. Those late calls end here, so done_
    // is called once.
    if (finished_) return;
    finished_ = true;
    error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
    // Moved out first, so that what the callback holds is released when this call ends and not
    // with the last pending handler.
    auto done = std::move(done_);
    done(std::move(outcome));
  }

  Tcp::socket socket_;
  asio::steady_timer timer_;
  std::uint16_t port_;
  std::chrono::nanoseconds timeout_;
  std::function<void(HttpOutcome)> done_;
  http::request<http::empty_body> request_;
  boost::beast::flat_buffer buffer_;
  http::response_parser<http::string_body> parser_;
  bool finished_ = false;
};

}  // namespace

// The member order matters: the thread starts last, when io and the guard exist. Without the
// guard, run() would return as soon as it had no work.
struct BeastProber::Worker {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
};

BeastProber::BeastProber() : worker_(std::make_unique<Worker>()) {}

// Must not run on the worker thread, which cannot join itself, so a completion may not destroy the
// prober. stop() lets the handler in progress finish; those still waiting are destroyed with io,
// uncalled, and release their exchanges.
BeastProber::~BeastProber() {
  worker_->guard.reset();
  worker_->io.stop();
  worker_->thread.join();
}

void BeastProber::get(std::int64_t port, std::string target, std::chrono::nanoseconds timeout,
                      std::size_t bodyLimit, std::function<void(HttpOutcome)> done) {
  // Tested before the cast to 16 bits, which would turn 65616 into port 80. The failure is posted,
  // so done runs on the worker here too and not inside get().
  if (port < 1 || port > 65535) {
    asio::post(worker_->io,
               [done = std::move(done)] { done(HttpOutcome::failed("no such port")); });
    return;
  }
  auto exchange =
      std::make_shared<Exchange>(worker_->io, static_cast<std::uint16_t>(port), std::move(target),
                                 timeout, bodyLimit, std::move(done));
  asio::post(worker_->io, [exchange] { exchange->start(); });
}

}  // namespace qm::desktop

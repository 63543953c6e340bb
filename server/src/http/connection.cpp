#include "http/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <exception>
#include <string>
#include <utility>

#include "base/error_chain.h"
#include "http/reply_writing.h"
#include "http/request_framing.h"
#include "http/request_reading.h"
#include "http/responses.h"
#include "http/server_core.h"
#include "http/service.h"
#include "runtime/log.h"

namespace qm::http::detail {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using boost::system::error_code;

namespace {

// Bytes a client may pipeline while its previous request is being handled; past
// this the socket is no longer read until the reply is written.
constexpr std::size_t kPipelineLimit = 1 << 20;

}  // namespace

Connection::Connection(std::shared_ptr<ServerCore> core, asio::ip::tcp::socket socket)
    : core_(std::move(core)), strand_(socket.get_executor()), socket_(std::move(socket)) {}

asio::awaitable<void> Connection::run() {
  // A failed connection is closed; nothing else depends on it.
  try {
    co_await serve();
  } catch (const std::exception& e) {
    logging::debug(logging::kHttpTarget, "serving a connection failed; it is closed",
                   {{"error", base::join_error_chain(e)}});
  } catch (...) {
    logging::debug(logging::kHttpTarget, "serving a connection failed; it is closed",
                   {{"error", "an exception of unknown type"}});
  }
  enter_untimed(Phase::Closed);
  if (!handed_over_) close();
  core_->remove(this);
}

void Connection::request_stop() {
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

std::optional<double> Connection::stalled_rate(std::int64_t now) const {
  const Phase phase = phase_.load(std::memory_order_relaxed);
  if (phase != Phase::Header && phase != Phase::Body) return std::nullopt;
  const std::int64_t age = now - request_start_.load(std::memory_order_relaxed);
  if (age < grace_ticks()) return std::nullopt;
  return static_cast<double>(request_bytes_.load(std::memory_order_relaxed)) * 1e9 /
         static_cast<double>(age);
}

std::int64_t Connection::grace_end() const {
  const Phase phase = phase_.load(std::memory_order_relaxed);
  if (phase != Phase::Header && phase != Phase::Body) return kNever;
  return request_start_.load(std::memory_order_relaxed) + grace_ticks();
}

asio::awaitable<bool> Connection::shed() {
  const bool idle_now = phase_.load(std::memory_order_relaxed) == Phase::Idle;
  if (given_up() || (!idle_now && !stalled_rate(ticks(core_->now())))) co_return false;
  shed_ = true;
  enter_untimed(Phase::Closed);
  close();  // the descriptor goes now; the coroutine ends at its read
  co_return true;
}

bool Connection::sweep_due(std::int64_t now) const {
  const Phase phase = phase_.load(std::memory_order_relaxed);
  if (phase == Phase::Handling) return !watched_.load(std::memory_order_relaxed);
  return deadline_.load(std::memory_order_relaxed) <= now;
}

void Connection::on_sweep(std::int64_t now) {
  const Phase phase = phase_.load(std::memory_order_relaxed);
  if (phase == Phase::Handling) {
    arm_watch();
  } else if (phase != Phase::Closed && deadline_.load(std::memory_order_relaxed) <= now) {
    timed_out_ = true;
    abort_io();
  }
}

const ServerLimits& Connection::limits() const { return core_->limits; }

void Connection::enter(Phase phase, std::chrono::milliseconds limit) {
  deadline_.store(ticks_after(core_->now(), limit), std::memory_order_relaxed);
  phase_.store(phase, std::memory_order_relaxed);
}

void Connection::begin_request() {
  request_start_.store(ticks(core_->now()), std::memory_order_relaxed);
  request_bytes_.store(buffer_.size(), std::memory_order_relaxed);
}

std::int64_t Connection::grace_ticks() const { return ticks_of(core_->limits.request_grace); }

// One coroutine serves all the connection's requests (a frame per request
// would cost an allocation per request); the steps that wait are coroutines
// of their own.
asio::awaitable<void> Connection::serve() {
  for (;;) {
    if (buffer_.size() == 0) {
      const bool arrived = co_await wait_for_request();
      if (!arrived) co_return;
    }
    IncomingRequest incoming;
    Next next = co_await read_header(incoming);
    if (next == Next::Proceed) {
      next = co_await admit(incoming);
    }
    if (next == Next::Proceed) {
      next = co_await read_body(incoming);
    }
    if (next == Next::NextRequest) continue;
    if (next == Next::Close) co_return;

    std::unique_ptr<StreamedRequestBody> streamed;
    RequestContext ctx(take_request(incoming, streamed), CancelFlag());
    if (streamed) ctx.set_body(streamed.get());
    HttpResponse res = co_await run_handler(ctx, streamed.get());
    if (auto upgrade = ctx.take_upgrade()) {
      co_await hand_over(ctx, std::move(upgrade));
      co_return;
    }
    const bool served = co_await answer(res, ctx, streamed.get());
    if (!served) co_return;
  }
}

asio::awaitable<bool> Connection::wait_for_request() {
  // Idle: waiting for a request's first byte. A stop closes the connection
  // here at once. (A read rather than a readiness wait: a readiness the
  // reactor saw before the last read took the bytes can end a wait with
  // nothing to read, and a connection that woke that way was no longer idle.)
  enter(Phase::Idle, core_->limits.idle);
  if (given_up()) co_return false;
  core_->note_idle();
  error_code ec;
  const std::size_t n = co_await socket_.async_read_some(
      buffer_.prepare(read_room(buffer_, false)), asio::redirect_error(asio::use_awaitable, ec));
  buffer_.commit(n);
  co_return !ec && !given_up();
}

asio::awaitable<Connection::Next> Connection::read_header(IncomingRequest& incoming) {
  RequestParser& parser = incoming.parser;
  begin_request();
  enter(Phase::Header, core_->limits.header);
  // Most requests arrive whole: the header is parsed from what is buffered,
  // and only a part request needs the reading loop.
  error_code ec;
  if (buffer_.size() > 0) {
    buffer_.consume(parser.put(buffer_.data(), ec));
    if (ec == beast_http::error::need_more) ec = {};
  }
  if (!ec && !parser.is_header_done()) ec = co_await read_request(*this, parser, false);
  if (!ec) co_return Next::Proceed;
  // (Replies are built in statements of their own before being awaited on:
  // GCC 12 destroys some temporaries of a co_await expression twice.)
  std::optional<HttpResponse> refusal = unreadable_refusal(ec);
  if (refusal) co_await refuse_and_close(*this, std::move(*refusal), parser.get(), true);
  co_return Next::Close;
}

// Framing and the guard, on the header alone.
asio::awaitable<Connection::Next> Connection::admit(IncomingRequest& incoming) {
  const RequestParser& parser = incoming.parser;
  const HttpRequest& header = parser.get();
  std::optional<HttpResponse> refusal;
  if (auto reason = framing_refusal(header)) {
    refusal = text_response(beast_http::status::bad_request, *reason);
    co_await refuse_and_close(*this, std::move(*refusal), header, true);
    co_return Next::Close;
  }
  refusal = core_->service->admit(header);
  if (!refusal) co_return Next::Proceed;
  if (!parser.is_done()) {
    co_await refuse_and_close(*this, std::move(*refusal), header, true);
    co_return Next::Close;
  }
  // Nothing unread: the connection can serve the client's next request.
  const bool keep_alive = header.keep_alive() && !stopping_;
  const bool written = co_await write_reply(*this, *refusal, header, keep_alive);
  if (written && !keep_alive) close();
  co_return written&& keep_alive ? Next::NextRequest : Next::Close;
}

// A body read whole before the handler runs, within the route's limit; a
// route that streams its body is left its limit and the unread body.
asio::awaitable<Connection::Next> Connection::read_body(IncomingRequest& incoming) {
  RequestParser& parser = incoming.parser;
  if (parser.is_done()) co_return Next::Proceed;
  const Service& service = *core_->service;
  const HttpRequest& header = parser.get();
  if (service.streams_body(header)) {
    incoming.streamed_limit = service.body_limit(header);
    co_return Next::Proceed;
  }
  const std::uint64_t limit = service.body_limit(header);
  std::optional<HttpResponse> refusal;
  if (auto length = parser.content_length(); length && *length > limit) {
    refusal = service.refuse(header, beast_http::status::payload_too_large, kTooLarge);
    co_await refuse_and_close(*this, std::move(*refusal), header, true);
    co_return Next::Close;
  }
  parser.body_limit(limit);
  if (parser.chunked()) incoming.note_header_fields();
  enter(Phase::Body, core_->limits.body_progress);
  if (expects_continue(header)) {
    const error_code ec = co_await write_continue(*this);
    if (ec) co_return Next::Close;
    enter(Phase::Body, core_->limits.body_progress);
  }
  parser.eager(true);
  const error_code ec = co_await read_request(*this, parser, true);
  if (!ec) co_return Next::Proceed;
  if (ec == beast_http::error::body_limit) {
    refusal = service.refuse(header, beast_http::status::payload_too_large, kTooLarge);
  } else {
    refusal = unreadable_refusal(ec);
  }
  if (refusal) co_await refuse_and_close(*this, std::move(*refusal), header, true);
  co_return Next::Close;
}

// The request for the handler; for a route that streams its body, the header
// alone, with the body left on the connection for it.
HttpRequest Connection::take_request(IncomingRequest& incoming,
                                     std::unique_ptr<StreamedRequestBody>& streamed) {
  if (!incoming.streamed_limit) return incoming.release();
  HttpRequest request(incoming.parser.get().base());
  streamed = std::make_unique<StreamedRequestBody>(
      *this, std::move(incoming.parser), *incoming.streamed_limit, expects_continue(request));
  return request;
}

// The handler runs in this coroutine. A sweep that finds it still running
// arms the watch, which on the client's departure sets the flag and cancels
// the handler's pending operation through this coroutine's cancellation slot.
asio::awaitable<HttpResponse> Connection::run_handler(RequestContext& ctx,
                                                      const StreamedRequestBody* streamed) {
  streamed_ = streamed;
  cancel_ = &ctx.cancel_flag();
  watched_.store(false, std::memory_order_relaxed);
  enter_untimed(Phase::Handling);
  handler_running_ = true;
  HttpResponse res = co_await core_->service->handle(ctx);
  handler_running_ = false;
  cancel_ = nullptr;
  streamed_ = nullptr;
  if (client_gone_) {
    // The cancellation the watch emitted would end every later await here.
    co_await asio::this_coro::reset_cancellation_state();
  }
  if (watching_) co_await end_watch();
  co_return res;
}

// The handler asked to take the connection over (a WebSocket).
asio::awaitable<void> Connection::hand_over(RequestContext& ctx, UpgradeHandler upgrade) {
  std::shared_ptr<void> slot = core_->claim_upgrade();
  if (!slot) {
    // Every place for upgraded connections is taken: the page is told to
    // come back later rather than the server running out of descriptors.
    logging::warn(logging::kHttpTarget, "upgraded connection limit reached; refusing an upgrade",
                  {{"limit", std::to_string(core_->upgraded_cap)}});
    HttpResponse refusal = core_->service->refuse(
        ctx.http(), beast_http::status::service_unavailable, "Too many open WebSocket connections");
    co_await refuse_and_close(*this, std::move(refusal), ctx.http(), false);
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
       conn = UpgradedConnection{boost::beast::tcp_stream(std::move(socket_)), ctx.http(),
                                 std::move(buffer_)},
       slot = std::move(slot)]() mutable -> asio::awaitable<void> {
        co_await upgrade(std::move(conn));
      },
      asio::detached);
}

// Writes the handler's reply; false when the connection is to close.
asio::awaitable<bool> Connection::answer(HttpResponse& res, const RequestContext& ctx,
                                         const StreamedRequestBody* streamed) {
  if (streamed && !streamed->complete()) {
    // The handler answered before its body ended (or could not read it): the
    // reply goes out, then the rest is read and dropped for a while before
    // the close, so the client reads the reply instead of a reset.
    if (!timed_out_ && !shed_) co_await refuse_and_close(*this, std::move(res), ctx.http(), true);
    co_return false;
  }
  // A client that went away may only have shut its sending side: it still
  // gets its reply, and the connection ends after it.
  const bool keep_alive = ctx.http().keep_alive() && !stopping_ && !client_gone_;
  // (GCC 12 miscompiles co_await inside a condition: keep it a statement.)
  const bool written = co_await write_reply(*this, res, ctx.http(), keep_alive);
  co_return written&& keep_alive;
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
  socket_.async_read_some(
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
  socket_.cancel(ignored);
  if (!watch_ended_) watch_ended_.emplace(strand_);
  while (watching_) {
    watch_ended_->expires_at(asio::steady_timer::time_point::max());
    co_await watch_ended_->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace qm::http::detail

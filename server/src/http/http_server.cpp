#include "http/http_server.h"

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
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>

#include "http/responses.h"

namespace qm::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr auto kHeaderTimeout = std::chrono::seconds(30);
// Bytes a client may pipeline while its previous request is being handled; past
// this the socket is no longer read until the reply is written.
constexpr std::size_t kPipelineLimit = 1 << 20;
// After a refusal that leaves a body unread, the rest is read and dropped for a
// while, so that closing does not reset the connection before the client has
// read the refusal.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr std::size_t kDrainBytes = 64u << 20;
constexpr std::string_view kTooLarge = "Failed to buffer the request body: length limit exceeded";

// A request the parser refused (as opposed to a client that went away mid-way).
bool is_malformed(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::body_limit && ec != http::error::header_limit;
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

namespace detail {

class Connection;

// What the listener and its connections share: the service, the set of live
// ordinary connections and the stop state.
class ServerCore : public std::enable_shared_from_this<ServerCore> {
 public:
  explicit ServerCore(std::shared_ptr<const Service> service) : service(std::move(service)) {}

  // False once stopping: the new connection is closed at once.
  bool add(const std::shared_ptr<Connection>& conn);
  void remove(const Connection* conn);
  void stop();
  // The accept loop has ended and will not touch the acceptor again.
  void accept_ended();
  bool stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  const std::shared_ptr<const Service> service;
  // Set by serve(). `acceptor` is used on accept_strand only, and cleared there
  // when the accept loop ends: the caller's acceptor may be gone after that.
  std::optional<asio::strand<asio::any_io_executor>> accept_strand;
  tcp::acceptor* acceptor = nullptr;
  std::optional<asio::experimental::concurrent_channel<void(error_code)>> drained;

 private:
  void signal_if_drained();  // with mu_ held

  std::mutex mu_;
  bool stopping_ = false;
  bool accepting_ = true;
  bool drained_sent_ = false;
  std::set<std::shared_ptr<Connection>> live_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<ServerCore> core, tcp::socket socket)
      : core_(std::move(core)), stream_(std::move(socket)) {}

  asio::any_io_executor executor() { return stream_.get_executor(); }

  asio::awaitable<void> run() {
    try {
      // (GCC 12 miscompiles co_await inside a loop condition.)
      bool more = true;
      while (more) more = co_await serve_one();
    } catch (...) {
      // A failed connection is closed; nothing else depends on it.
    }
    if (!handed_over_) close();
    core_->remove(this);
  }

  // Runs on the connection's strand.
  void request_stop() {
    stopping_ = true;
    if (idle_) {
      error_code ec;
      stream_.socket().cancel(ec);
    }
  }

 private:
  asio::awaitable<bool> serve_one();
  // Keeps a read pending on the socket while the handler runs (see the class
  // comment of HttpServer); `cancel` is set when the client has gone.
  void watch_client(CancelFlag cancel);
  void on_watch_read(CancelFlag cancel, error_code ec, std::size_t n);
  // Ends the watch once the handler is done; returns when its read has ended.
  asio::awaitable<void> end_watch();
  // False when the reply did not go out whole, or when its body is ended by the
  // close (HTTP/1.0 without a length): the connection then serves nothing more.
  asio::awaitable<bool> write_reply(HttpResponse& res, const HttpRequest& req, bool keep_alive);
  asio::awaitable<void> refuse_and_close(HttpResponse res, const HttpRequest& req,
                                         bool body_unread);
  // Takes what has arrived without waiting, into the buffer the parser reads
  // from next, so the check costs no read of its own. A wait for input can end
  // with nothing there: the reactor may report readiness it saw before the
  // last read took the bytes. False only for that; bytes, the client's end or
  // an error (which the parser's read reports) make the connection busy.
  bool take_arrived_input() {
    auto& socket = stream_.socket();
    error_code ec;
    // Set once: every other operation on this socket is asynchronous, and
    // those never block whatever the flag says.
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    if (ec) return true;
    const std::size_t n = socket.read_some(buffer_.prepare(64 * 1024), ec);
    buffer_.commit(n);
    return ec != asio::error::would_block && ec != asio::error::try_again;
  }
  void close() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  std::shared_ptr<ServerCore> core_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  bool idle_ = false;
  bool stopping_ = false;
  bool client_gone_ = false;
  bool handed_over_ = false;
  // The watch: whether its read is pending, whether the handler still runs,
  // and the wake-up of end_watch().
  bool watching_ = false;
  bool handler_running_ = false;
  std::optional<asio::steady_timer> watch_ended_;

 public:
  // Cancels what the connection's coroutine awaits (the handler's operation)
  // when the client has gone; bound to the coroutine when it is spawned.
  asio::cancellation_signal handler_cancel;
};

bool ServerCore::add(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  live_.insert(conn);
  return true;
}

void ServerCore::remove(const Connection* conn) {
  std::lock_guard lock(mu_);
  for (auto it = live_.begin(); it != live_.end(); ++it) {
    if (it->get() == conn) {
      live_.erase(it);
      break;
    }
  }
  signal_if_drained();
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
      if (!self->acceptor) return;
      error_code ec;
      self->acceptor->close(ec);
    });
  }
  for (auto& c : conns) {
    asio::post(c->executor(), [c] { c->request_stop(); });
  }
}

asio::awaitable<bool> Connection::serve_one() {
  error_code ec;
  if (buffer_.size() == 0) {
    // Idle between requests: a stop closes the connection here at once.
    idle_ = true;
    bool input = false;
    while (!input) {
      if (stopping_) co_return false;
      co_await stream_.socket().async_wait(tcp::socket::wait_read,
                                           asio::redirect_error(asio::use_awaitable, ec));
      if (ec || stopping_) co_return false;
      input = take_arrived_input();
    }
    idle_ = false;
  }

  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);  // the route's limit is applied once the header is known
  stream_.expires_after(kHeaderTimeout);
  co_await http::async_read_header(stream_, buffer_, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
  stream_.expires_never();
  // (Replies are built in statements of their own before being awaited on:
  // GCC 12 destroys some temporaries of a co_await expression twice.)
  std::optional<HttpResponse> refusal;
  if (ec) {
    if (ec == http::error::header_limit) {
      refusal = text_response(http::status::request_header_fields_too_large,
                              "Request Header Fields Too Large");
    } else if (is_malformed(ec)) {
      refusal = text_response(http::status::bad_request, "Bad Request");
    }
    if (refusal) co_await refuse_and_close(std::move(*refusal), parser.get(), true);
    co_return false;
  }

  const Service& service = *core_->service;
  {
    const HttpRequest& header = parser.get();
    refusal = service.admit(header);
    if (refusal && parser.is_done()) {
      // Nothing unread: the connection can serve the client's next request.
      const bool keep_alive = header.keep_alive() && !stopping_;
      const bool written = co_await write_reply(*refusal, header, keep_alive);
      if (written && !keep_alive) close();
      co_return written&& keep_alive;
    }
    if (refusal) {
      co_await refuse_and_close(std::move(*refusal), header, true);
      co_return false;
    }
    const std::uint64_t limit = service.body_limit(header);
    if (auto length = parser.content_length(); length && *length > limit) {
      refusal = service.refuse(header, http::status::payload_too_large, kTooLarge);
      co_await refuse_and_close(std::move(*refusal), header, true);
      co_return false;
    }
    parser.body_limit(limit);
    if (!parser.is_done()) {
      if (header.version() >= 11 && beast::iequals(header[http::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
      }
      co_await http::async_read(stream_, buffer_, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::body_limit) {
        refusal = service.refuse(header, http::status::payload_too_large, kTooLarge);
      } else if (ec && is_malformed(ec)) {
        refusal = text_response(http::status::bad_request, "Bad Request");
      }
      if (refusal) co_await refuse_and_close(std::move(*refusal), header, true);
      if (ec) co_return false;
    }
  }

  // The handler runs in this coroutine while a read stays pending on the
  // socket; a departed client sets the flag and cancels the handler's pending
  // operation through this coroutine's cancellation slot.
  CancelFlag cancel;
  RequestContext ctx(parser.release(), cancel);
  handler_running_ = true;
  watch_client(cancel);
  HttpResponse res = co_await service.handle(ctx);
  handler_running_ = false;
  if (client_gone_) co_return false;
  co_await end_watch();

  if (auto upgrade = ctx.take_upgrade()) {
    // The new owner answers the handshake; the connection is no longer ours to
    // wait for when the server stops.
    handed_over_ = true;
    core_->remove(this);
    asio::any_io_executor executor = stream_.get_executor();
    asio::co_spawn(
        executor,
        [upgrade = std::move(upgrade),
         conn = UpgradedConnection{std::move(stream_), ctx.http(), std::move(buffer_)}]() mutable
        -> asio::awaitable<void> { co_await upgrade(std::move(conn)); },
        asio::detached);
    co_return false;
  }

  const bool keep_alive = ctx.http().keep_alive() && !stopping_;
  // (GCC 12 miscompiles co_await inside a condition: keep it a statement.)
  const bool written = co_await write_reply(res, ctx.http(), keep_alive);
  if (!written) co_return false;
  co_return keep_alive;
}

void Connection::watch_client(CancelFlag cancel) {
  if (buffer_.size() >= kPipelineLimit) return;  // enough buffered: stop reading
  watching_ = true;
  auto self = shared_from_this();
  // The socket's executor is the connection's strand, so the completion runs
  // there, serialised with this coroutine.
  stream_.socket().async_read_some(buffer_.prepare(64 * 1024),
                                   [self, cancel](error_code ec, std::size_t n) mutable {
                                     self->on_watch_read(std::move(cancel), ec, n);
                                   });
}

void Connection::on_watch_read(CancelFlag cancel, error_code ec, std::size_t n) {
  watching_ = false;
  if (!ec) {
    buffer_.commit(n);  // pipelined bytes: the next request's
    if (handler_running_) {
      watch_client(std::move(cancel));
      return;
    }
  } else if (ec != asio::error::operation_aborted && handler_running_) {
    client_gone_ = true;
    cancel.set();
    handler_cancel.emit(asio::cancellation_type::terminal);
  }
  if (watch_ended_) watch_ended_->cancel();
}

asio::awaitable<void> Connection::end_watch() {
  if (!watching_) co_return;
  error_code ignored;
  stream_.socket().cancel(ignored);
  if (!watch_ended_) watch_ended_.emplace(stream_.get_executor());
  while (watching_) {
    watch_ended_->expires_at(asio::steady_timer::time_point::max());
    co_await watch_ended_->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

namespace {

// Each write of a pulled body gets this long to move bytes: a client that stops
// reading a download is dropped instead of holding its file open.
constexpr auto kStreamWriteProgress = std::chrono::seconds(30);

// Writes all of `buffers`, each write given kStreamWriteProgress to make progress.
asio::awaitable<bool> write_with_progress(beast::tcp_stream& stream,
                                          std::array<asio::const_buffer, 3> buffers) {
  beast::buffers_suffix<std::array<asio::const_buffer, 3>> rest(buffers);
  while (beast::buffer_bytes(rest) != 0) {
    stream.expires_after(kStreamWriteProgress);
    auto [ec, n] = co_await stream.async_write_some(rest, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    rest.consume(n);
  }
  co_return true;
}

// Writes the header of `res`, then the pieces of `source`: as they come when the
// header gives the length, else as chunks. One piece is in memory at a time, and
// the next is pulled only once the client has taken the last. False when the
// client stalled or went, or the source failed or broke its length.
asio::awaitable<bool> write_streamed(beast::tcp_stream& stream, HttpResponse& res,
                                     BodySource& source) {
  error_code ec;
  http::serializer<false, ReplyBody> sr(res);
  stream.expires_after(kStreamWriteProgress);
  co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
  bool ok = !ec;
  const bool chunked = res.chunked();
  const std::optional<std::uint64_t> length = chunked ? std::nullopt : source.length();
  std::uint64_t sent = 0;
  char size_line[24];
  while (ok) {
    std::string_view piece;
    try {
      piece = source.next();
    } catch (...) {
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
    ok = co_await write_with_progress(stream, buffers);
  }
  if (ok && length && sent != *length) ok = false;  // the source ended early
  if (ok && chunked) {
    const std::array<asio::const_buffer, 3> last{asio::buffer("0\r\n\r\n", 5),
                                                 asio::const_buffer(), asio::const_buffer()};
    ok = co_await write_with_progress(stream, last);
  }
  stream.expires_never();
  co_return ok;
}

}  // namespace

asio::awaitable<bool> Connection::write_reply(HttpResponse& res, const HttpRequest& req,
                                              bool keep_alive) {
  res.version(req.version() == 10 ? 10 : 11);
  res.keep_alive(keep_alive);
  const bool head = req.method() == http::verb::head;
  // Taken out so that the serializer below only ever sees the text.
  std::shared_ptr<BodySource> source = std::move(res.body().stream);
  const unsigned code = res.result_int();
  if (code / 100 == 1 || code == 204) {
    res.body().clear();
    source.reset();
    res.erase(http::field::content_length);
  } else if (code == 304) {
    res.body().clear();
    source.reset();
  } else if (source) {
    // A HEAD reply gets the framing of its GET, without pulling the body.
    if (auto length = source->length()) {
      res.chunked(false);
      res.content_length(*length);
    } else {
      res.erase(http::field::content_length);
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
    const bool written = co_await write_streamed(stream_, res, *source);
    // A body that only the close can end also ends a connection meant to be kept.
    co_return written && (res.keep_alive() || !keep_alive);
  }
  error_code ec;
  http::serializer<false, ReplyBody> sr(res);
  if (head) {
    // The header only: a chunked HEAD reply must not end with an empty chunk.
    co_await http::async_write_header(stream_, sr, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await http::async_write(stream_, sr, asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return !ec;
}

asio::awaitable<void> Connection::refuse_and_close(HttpResponse res, const HttpRequest& req,
                                                   bool body_unread) {
  const bool written = co_await write_reply(res, req, false);
  if (!written) co_return;
  error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (!body_unread) co_return;
  stream_.expires_after(kDrainTime);
  std::size_t drained = 0;
  while (drained < kDrainBytes) {
    buffer_.clear();
    auto [rec, n] = co_await stream_.async_read_some(buffer_.prepare(64 * 1024),
                                                     asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    drained += n;
  }
  stream_.expires_never();
}

}  // namespace detail

HttpServer::HttpServer(std::shared_ptr<const Service> service)
    : core_(std::make_shared<detail::ServerCore>(std::move(service))) {}

HttpServer::~HttpServer() = default;

void HttpServer::stop() { core_->stop(); }

asio::awaitable<void> HttpServer::serve(tcp::acceptor& acceptor, asio::awaitable<void> shutdown) {
  auto executor = co_await asio::this_coro::executor;
  auto core = core_;
  core->accept_strand.emplace(asio::make_strand(executor));
  core->acceptor = &acceptor;
  core->drained.emplace(executor, 1);

  asio::co_spawn(
      *core->accept_strand,
      [core, trigger = std::move(shutdown)]() mutable -> asio::awaitable<void> {
        co_await std::move(trigger);
        core->stop();
      },
      asio::detached);

  asio::co_spawn(
      *core->accept_strand,
      [core, &acceptor]() -> asio::awaitable<void> {
        while (!core->stopping()) {
          asio::any_io_executor conn_strand = connection_strand(acceptor.get_executor());
          auto [ec, socket] =
              co_await acceptor.async_accept(conn_strand, asio::as_tuple(asio::use_awaitable));
          if (ec) {
            if (!acceptor.is_open() || core->stopping()) break;
            // Out of descriptors and the like: wait a moment instead of spinning.
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
          }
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
}

}  // namespace qm::api

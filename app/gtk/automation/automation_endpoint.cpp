/*
 * Takes a connection through accept(), read(), received() and respond(), by callbacks on the main
 * context. start() comes first: the port it binds is handed to framing with every request. The
 * connection is owned by whatever works on it, first the read source, then the reply given to the
 * driver's task, then the pending write, while reading_ and the idle timer only watch it. close()
 * ends it at whichever stage it has reached, and alive_ tells late callbacks that the endpoint is
 * gone.
 */
#include "gtk/automation/automation_endpoint.h"

#include <gio/gio.h>

#include <vector>

#include "core/automation_framing/framing.h"
#include "core/runtime/task.h"

namespace qm::desktop {

using automation::Driver;
using automation::Framed;

// While a request is read, the connection holds its source, the source holds its Pending, and that
// holds the connection. stopReading() breaks this ring; without it the three would keep each other
// for good.
struct AutomationEndpoint::Connection {
  GSocketConnection* stream = nullptr;
  GCancellable* cancellable = g_cancellable_new();
  GSource* readable = nullptr;  // while the request is read
  std::string buffer;           // only the bytes that came
  std::string reply;
  TimerHandle idle;
  bool closed = false;

  // The caller's reference is only lent for the length of the signal, so the connection takes one
  // of its own.
  explicit Connection(GSocketConnection* s) : stream(G_SOCKET_CONNECTION(g_object_ref(s))) {}
  ~Connection() {
    idle.cancel();
    stopReading();
    g_object_unref(cancellable);
    g_object_unref(stream);
  }
  void stopReading() {
    if (!readable) return;
    // Destroying the source also frees its Pending, and with it a share of this connection, so a
    // caller must hold another share.
    g_source_destroy(readable);
    g_source_unref(readable);
    readable = nullptr;
  }
};

namespace {

// What a pending read or write carries to its callback.
template <class C>
struct Pending {
  // To be used only once `alive` has locked, as the callback can run after the endpoint is
  // destroyed.
  AutomationEndpoint* self;
  std::weak_ptr<bool> alive;
  std::shared_ptr<C> connection;
};

// The arguments are taken by value so that they live in the coroutine across the wait. A driver
// that gives no answer still yields a reply, an empty JSON object.
Task<void> serve(Driver* driver, std::string body, std::function<void(std::string)> reply) {
  std::optional<std::string> answer = co_await driver->handle(std::move(body));
  reply(answer.value_or("{}"));
}

}  // namespace

AutomationEndpoint::AutomationEndpoint(Setup setup) : setup_(std::move(setup)) {}

AutomationEndpoint::~AutomationEndpoint() {
  // Goes first, so that a callback or driver task finishing later finds the endpoint gone and does
  // not touch its members.
  alive_.reset();
  // A connection waiting for bytes would otherwise wait for them to be freed.
  for (const auto& w : reading_) {
    if (auto c = w.lock()) close(*c);
  }
  if (service_) {
    g_socket_service_stop(service_);
    g_socket_listener_close(G_SOCKET_LISTENER(service_));
    g_signal_handlers_disconnect_by_data(service_, this);
    g_object_unref(service_);
  }
}

void AutomationEndpoint::trace(std::string_view message) const {
  if (setup_.trace) setup_.trace("driver", message);
}

bool AutomationEndpoint::start(std::uint16_t port) {
  // A later call never binds again: it repeats how the first went. Only a failure to make the
  // socket leaves service_ null and so allows another try.
  if (service_) return port_.has_value();
  GError* error = nullptr;
  GSocket* socket =
      g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error);
  if (!socket) {
    g_clear_error(&error);
    trace("could not listen on " + std::to_string(port));
    return false;
  }
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* address = g_inet_socket_address_new(loopback, port);
  g_object_unref(loopback);
  bool ok = g_socket_bind(socket, address, TRUE, &error);
  g_object_unref(address);
  if (ok) ok = g_socket_listen(socket, &error);
  std::uint16_t bound = port;
  if (ok) {
    if (GSocketAddress* local = g_socket_get_local_address(socket, &error)) {
      // The port is read back because 0 asks the system to choose: start(0) might get 40123, and
      // that number is stored, traced and given to framing.
      bound = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
      g_object_unref(local);
    } else {
      ok = false;
    }
  }
  service_ = g_socket_service_new();
  if (ok) ok = g_socket_listener_add_socket(G_SOCKET_LISTENER(service_), socket, nullptr, &error);
  // The listener took its own reference when the socket was added, so only ours is dropped here.
  g_object_unref(socket);
  if (!ok) {
    trace(std::string("failed: ") + (error ? error->message : "unknown error"));
    g_clear_error(&error);
    return false;
  }
  g_signal_connect(service_, "incoming", G_CALLBACK(incoming), this);
  g_socket_service_start(service_);
  port_ = bound;
  trace("listening on " + std::to_string(bound));
  return true;
}

int AutomationEndpoint::incoming(GSocketService*, GSocketConnection* connection, GObject*,
                                 void* self) {
  static_cast<AutomationEndpoint*>(self)->accept(connection);
  // TRUE ends the signal's emission: no further handler gets the connection.
  return TRUE;
}

void AutomationEndpoint::accept(GSocketConnection* stream) {
  // Full of unfinished requests: the oldest makes room, so a flood of idle
  // peers can neither hold the app's memory nor keep the token-holder out.
  std::erase_if(reading_, [](const std::weak_ptr<Connection>& w) {
    auto c = w.lock();
    return !c || c->closed || !c->readable;
  });
  // With maxReading at 32 and 32 still reading, the front one is closed and erased, and the
  // newcomer becomes the 32nd. The front is the oldest because connections are only added at the
  // back.
  if (reading_.size() >= setup_.maxReading) {
    if (auto oldest = reading_.front().lock()) close(*oldest);
    reading_.erase(reading_.begin());
  }
  auto c = std::make_shared<Connection>(stream);
  std::weak_ptr<Connection> weak = c;
  // The timer holds the connection weakly, so a finished one is freed at once rather than at the
  // end of its idle limit.
  c->idle = setup_.executor->postAfter(setup_.idleLimit, [weak] {
    if (auto open = weak.lock()) close(*open);
  });
  reading_.push_back(weak);
  read(c);
}

void AutomationEndpoint::read(const std::shared_ptr<Connection>& c) {
  // Woken when bytes are there, which are then read into the endpoint's one
  // scratch buffer: a connection holds only what it was sent.
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(c->stream));
  c->readable = g_pollable_input_stream_create_source(G_POLLABLE_INPUT_STREAM(in), nullptr);
  auto* pending = new Pending<Connection>{this, alive_, c};
  g_source_set_callback(
      c->readable,
      G_SOURCE_FUNC(+[](GObject* stream, gpointer data) -> gboolean {
        auto* p = static_cast<Pending<Connection>*>(data);
        // Checked before `self` is used. A connection already closed has nothing left to read.
        if (!p->alive.lock() || p->connection->closed) return G_SOURCE_REMOVE;
        auto& scratch = p->self->scratch_;
        GError* error = nullptr;
        const gssize n = g_pollable_input_stream_read_nonblocking(
            G_POLLABLE_INPUT_STREAM(stream), scratch.data(), scratch.size(), nullptr, &error);
        const bool later = n < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
        g_clear_error(&error);
        // A wake without bytes is no failure: the source stays and waits for the next one. Other
        // errors go on to received() as a negative count.
        if (later) return G_SOURCE_CONTINUE;
        // Keeps the connection while received() may let go of the source.
        const std::shared_ptr<Connection> connection = p->connection;
        const bool more = p->self->received(connection, static_cast<long>(n));
        return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      }),
      pending, +[](gpointer data) { delete static_cast<Pending<Connection>*>(data); });
  // With no thread default context this passes null, which GLib takes as the global default
  // context.
  g_source_attach(c->readable, g_main_context_get_thread_default());
}

// Returns true only while the request is incomplete. On every other path the source has already
// been stopped, and false tells GLib the same.
bool AutomationEndpoint::received(const std::shared_ptr<Connection>& c, long count) {
  // The peer finished or the read failed: no reply.
  if (count <= 0) {
    close(*c);
    return false;
  }
  c->buffer.append(scratch_.data(), static_cast<std::size_t>(count));
  // Framing looks at all the bytes so far, not just the new ones: if 600 bytes come and then 400,
  // the first call sees 600 and the second 1000.
  Framed framed = automation::frame(c->buffer, port_.value_or(0), setup_.token);
  switch (framed.kind) {
    case Framed::Kind::needMore:
      return true;
    case Framed::Kind::webPage:
      trace("refused a request from a web page");
      close(*c);
      return false;
    case Framed::Kind::noToken:
      trace("refused a request without the token");
      [[fallthrough]];
    case Framed::Kind::refused:
      close(*c);
      return false;
    case Framed::Kind::body:
      break;
  }
  // The limit covers only the sending of the request; the driver may take longer than that to
  // answer.
  c->idle.cancel();
  c->buffer.clear();
  c->buffer.shrink_to_fit();
  // Without a source the connection no longer counts as reading, so the next accept() drops it
  // from reading_ and its place is free.
  c->stopReading();
  std::weak_ptr<bool> alive = alive_;
  // The lambda owns the connection while the driver works. If the endpoint goes first, the answer
  // is dropped and the connection just closed.
  auto reply = [this, alive, c](std::string body) {
    if (!alive.lock()) {
      close(*c);
      return;
    }
    respond(c, std::move(body));
  };
  spawn(setup_.executor, serve(setup_.driver, std::move(framed.body), std::move(reply))).detach();
  return false;
}

void AutomationEndpoint::respond(std::shared_ptr<Connection> c, std::string body) {
  // Kept in the connection because the asynchronous write does not copy its bytes, which must stay
  // in place until the callback.
  c->reply = Driver::replyBytes(body);
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(c->stream));
  // Bound before `c` is moved into the Pending below. The string itself does not move, as the
  // connection stays where it is on the heap.
  const std::string& bytes = c->reply;
  auto* pending = new Pending<Connection>{this, alive_, std::move(c)};
  g_output_stream_write_all_async(
      out, bytes.data(), bytes.size(), G_PRIORITY_DEFAULT, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending<Connection>> p(static_cast<Pending<Connection>*>(data));
        GError* error = nullptr;
        g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, &error);
        g_clear_error(&error);
        // Sent or not, the connection ends here.
        close(*p->connection);
      },
      pending);
}

void AutomationEndpoint::close(Connection& c) {
  // Several paths can reach the same connection, such as the idle timer and a failed read, so a
  // second call does nothing.
  if (c.closed) return;
  c.closed = true;
  c.idle.cancel();
  c.stopReading();
  c.buffer.clear();
  c.buffer.shrink_to_fit();
  g_io_stream_close(G_IO_STREAM(c.stream), nullptr, nullptr);
}

}  // namespace qm::desktop

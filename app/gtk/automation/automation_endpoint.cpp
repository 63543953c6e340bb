#include "gtk/automation/automation_endpoint.h"

#include <gio/gio.h>

#include <vector>

#include "core/automation/framing.h"
#include "core/runtime/task.h"

namespace qm::desktop {

using automation::Driver;
using automation::Framed;

struct AutomationEndpoint::Connection {
  GSocketConnection* stream = nullptr;
  GCancellable* cancellable = g_cancellable_new();
  std::string buffer;
  std::vector<char> chunk = std::vector<char>(automation::kReadChunk);
  std::string reply;
  TimerHandle idle;
  bool closed = false;

  explicit Connection(GSocketConnection* s) : stream(G_SOCKET_CONNECTION(g_object_ref(s))) {}
  ~Connection() {
    idle.cancel();
    g_object_unref(cancellable);
    g_object_unref(stream);
  }
};

namespace {

// What a pending read or write carries to its callback.
template <class C>
struct Pending {
  AutomationEndpoint* self;
  std::weak_ptr<bool> alive;
  std::shared_ptr<C> connection;
};

Task<void> serve(Driver* driver, std::string body, std::function<void(std::string)> reply) {
  std::optional<std::string> answer = co_await driver->handle(std::move(body));
  reply(answer.value_or("{}"));
}

}  // namespace

AutomationEndpoint::AutomationEndpoint(Setup setup) : setup_(std::move(setup)) {}

AutomationEndpoint::~AutomationEndpoint() {
  alive_.reset();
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
      bound = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
      g_object_unref(local);
    } else {
      ok = false;
    }
  }
  service_ = g_socket_service_new();
  if (ok) ok = g_socket_listener_add_socket(G_SOCKET_LISTENER(service_), socket, nullptr, &error);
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
  return TRUE;
}

void AutomationEndpoint::accept(GSocketConnection* stream) {
  auto c = std::make_shared<Connection>(stream);
  std::weak_ptr<Connection> weak = c;
  c->idle = setup_.executor->postAfter(setup_.idleLimit, [weak] {
    if (auto open = weak.lock()) g_cancellable_cancel(open->cancellable);
  });
  read(c);
}

void AutomationEndpoint::read(const std::shared_ptr<Connection>& c) {
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(c->stream));
  g_input_stream_read_async(
      in, c->chunk.data(), c->chunk.size(), G_PRIORITY_DEFAULT, c->cancellable,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending<Connection>> p(static_cast<Pending<Connection>*>(data));
        GError* error = nullptr;
        const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
        g_clear_error(&error);
        if (!p->alive.lock()) {
          close(*p->connection);
          return;
        }
        p->self->received(p->connection, static_cast<long>(n));
      },
      new Pending<Connection>{this, alive_, c});
}

void AutomationEndpoint::received(const std::shared_ptr<Connection>& c, long count) {
  // The peer finished, the read failed or the idle limit passed: no reply.
  if (count <= 0) {
    close(*c);
    return;
  }
  c->buffer.append(c->chunk.data(), static_cast<std::size_t>(count));
  Framed framed = automation::frame(c->buffer, port_.value_or(0), setup_.token);
  switch (framed.kind) {
    case Framed::Kind::needMore:
      read(c);
      return;
    case Framed::Kind::webPage:
      trace("refused a request from a web page");
      close(*c);
      return;
    case Framed::Kind::noToken:
      trace("refused a request without the token");
      [[fallthrough]];
    case Framed::Kind::refused:
      close(*c);
      return;
    case Framed::Kind::body:
      break;
  }
  c->idle.cancel();
  c->buffer.clear();
  c->buffer.shrink_to_fit();
  c->chunk = {};
  std::weak_ptr<bool> alive = alive_;
  auto reply = [this, alive, c](std::string body) {
    if (!alive.lock()) {
      close(*c);
      return;
    }
    respond(c, std::move(body));
  };
  spawn(setup_.executor, serve(setup_.driver, std::move(framed.body), std::move(reply))).detach();
}

void AutomationEndpoint::respond(std::shared_ptr<Connection> c, std::string body) {
  c->reply = Driver::replyBytes(body);
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(c->stream));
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
  if (c.closed) return;
  c.closed = true;
  c.idle.cancel();
  g_io_stream_close(G_IO_STREAM(c.stream), nullptr, nullptr);
}

}  // namespace qm::desktop

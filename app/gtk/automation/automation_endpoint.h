#pragma once
// AutomationEndpoint: the automation endpoint's listener on the GLib main
// context. It binds 127.0.0.1 only (never another interface), reads each
// connection as its bytes come (through one scratch buffer of 1 MiB, so a
// connection holds only what it was sent) until framing gives a body, hands the
// body to the Driver as a task of its own on the executor (so requests that
// wait interleave), writes the one reply and closes. A connection that sends
// no complete request within `idleLimit` is closed without a reply, as is one
// that framing refuses (a request from a web page or without the run's token
// is traced). At most `maxReading` connections read a request at once; the
// next one drops the oldest of them, since anyone on the machine can connect
// before a token is seen.
//
// Trace lines (category "driver"): "listening on <port>" with the bound port
// (so port 0 names the one the system chose), "failed: <error>" when binding
// or listening fails, "could not listen on <port>" when no socket can be made,
// "refused a request from a web page", "refused a request without the token".
// GTK main thread only; made once and
// kept for the process.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/automation/driver.h"
#include "core/automation_framing/framing.h"
#include "core/runtime/executor.h"

typedef struct _GSocketService GSocketService;
typedef struct _GSocketConnection GSocketConnection;
typedef struct _GObject GObject;

namespace qm::desktop {

class AutomationEndpoint {
 public:
  struct Setup {
    std::shared_ptr<Executor> executor;
    automation::Driver* driver = nullptr;
    std::function<void(std::string_view category, std::string_view message)> trace;
    // A request not complete this long after its connection came is dropped.
    std::chrono::nanoseconds idleLimit = std::chrono::seconds(5);
    // What every request must carry as "Authorization: Bearer <token>".
    std::string token;
    // The most connections reading a request at once; one more drops the oldest.
    std::size_t maxReading = 32;
  };
  explicit AutomationEndpoint(Setup setup);
  ~AutomationEndpoint();
  AutomationEndpoint(const AutomationEndpoint&) = delete;
  AutomationEndpoint& operator=(const AutomationEndpoint&) = delete;

  // Listens on 127.0.0.1:`port`; returns whether it does.
  bool start(std::uint16_t port);
  // The bound port while listening.
  std::optional<std::uint16_t> port() const { return port_; }

 private:
  struct Connection;
  static int incoming(GSocketService* service, GSocketConnection* connection, GObject* source,
                      void* self);
  void accept(GSocketConnection* connection);
  void read(const std::shared_ptr<Connection>& c);
  // Takes `count` bytes of the scratch buffer; whether to read on.
  bool received(const std::shared_ptr<Connection>& c, long count);
  void respond(std::shared_ptr<Connection> c, std::string body);
  static void close(Connection& c);
  void trace(std::string_view message) const;

  Setup setup_;
  GSocketService* service_ = nullptr;
  std::optional<std::uint16_t> port_;
  // Every read lands here first; a connection keeps only the bytes it got.
  std::vector<char> scratch_ = std::vector<char>(automation::kReadChunk);
  // The connections still reading their request, oldest first.
  std::vector<std::weak_ptr<Connection>> reading_;
  // Connections still being read or answered live as long as their callbacks.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qm::desktop

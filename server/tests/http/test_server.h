#pragma once
// A real HTTP frame server on 127.0.0.1 (port chosen by the system) with its
// own runtime, and a raw client that speaks bytes, for the frame's tests.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/http_server.h"
#include "http/router.h"
#include "http/service.h"
#include "runtime/runtime.h"

namespace qm::testing {

class TestServer {
 public:
  // `configure` may add reply transforms to the service before it starts.
  explicit TestServer(api::Router router, std::vector<std::string> allowed_hosts = {},
                      std::function<void(api::Service&)> configure = nullptr,
                      api::ServerLimits limits = {});
  ~TestServer();  // stops serving and waits for it to end

  std::uint16_t port() const { return port_; }
  // Fires the shutdown trigger (as SIGTERM would).
  void trigger_shutdown();
  // Waits for serve() to return; false when it did not within `limit`.
  bool wait_stopped(std::chrono::milliseconds limit);
  runtime::Runtime& runtime() { return *runtime_; }
  api::HttpServer& server() { return *server_; }

 private:
  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<api::HttpServer> server_;
  std::shared_ptr<void> trigger_;
  std::uint16_t port_ = 0;
  std::future<void> served_;
  bool stopped_ = false;
};

// A blocking client connection to 127.0.0.1:port. Reads time out after 5 s.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port);
  ~RawClient();
  void send(const std::string& bytes);
  // Reads one whole reply (header and body per its framing). `head` tells the
  // parser that no body follows.
  struct Reply {
    int status = 0;
    std::string version;                                       // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
    std::string body;
    std::optional<std::string> header(const std::string& name) const;
  };
  Reply read_reply(bool head = false);
  // Everything until the server closes the connection; nothing if it does not
  // within the timeout.
  std::optional<std::string> read_until_close();
  // True when the server closed the connection (reads end of stream) within `limit`.
  bool closed_by_server(std::chrono::milliseconds limit);
  // Ends the client's sending side only; it can still read.
  void shutdown_send();
  void close();
  int fd() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A clock that moves only when a test moves it, for the frame's deadlines.
class ManualClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  time_point now() const { return time_point(std::chrono::nanoseconds(ns_.load())); }
  void advance(std::chrono::nanoseconds by) { ns_ += by.count(); }
  // The limits of `base` driven by this clock, swept only when the test says so.
  api::ServerLimits limits(api::ServerLimits base = {});

 private:
  // Far from zero, so that nothing mistakes it for an unset time.
  std::atomic<std::int64_t> ns_{std::int64_t{1} << 40};
};

// One request on a fresh connection; the reply.
RawClient::Reply exchange(std::uint16_t port, const std::string& request_bytes, bool head = false);

// "METHOD target HTTP/1.1" with Host localhost and the given extra header lines
// ("name: value"), and a body with its content-length when `body` is set.
std::string request_text(const std::string& method, const std::string& target,
                         const std::vector<std::string>& headers = {},
                         const std::optional<std::string>& body = std::nullopt);

}  // namespace qm::testing

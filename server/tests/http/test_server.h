#pragma once
// A real HTTP frame server on 127.0.0.1 (port chosen by the system) with its
// own runtime, for the frame's tests and the API fixture; its clients are in
// support/http_client.h.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "http/http_server.h"
#include "http/router.h"
#include "http/service.h"
#include "runtime/runtime.h"
#include "support/http_client.h"

namespace qm::testing {

class TestServer {
 public:
  // `configure` may add reply transforms to the service before it starts.
  explicit TestServer(http::Router router, std::vector<std::string> allowed_hosts = {},
                      std::function<void(http::Service&)> configure = nullptr,
                      http::ServerLimits limits = {});
  ~TestServer();  // stops serving and waits for it to end

  std::uint16_t port() const { return port_; }
  // Fires the shutdown trigger (as SIGTERM would).
  void trigger_shutdown();
  // Waits for serve() to return; false when it did not within `limit`.
  bool wait_stopped(std::chrono::milliseconds limit);
  runtime::Runtime& runtime() { return *runtime_; }
  http::HttpServer& server() { return *server_; }

 private:
  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<http::HttpServer> server_;
  std::shared_ptr<void> trigger_;
  std::uint16_t port_ = 0;
  std::future<void> served_;
  bool stopped_ = false;
};

// A clock that moves only when a test moves it, for the frame's deadlines.
class ManualClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  time_point now() const { return time_point(std::chrono::nanoseconds(ns_.load())); }
  void advance(std::chrono::nanoseconds by) { ns_ += by.count(); }
  // The limits of `base` driven by this clock, swept only when the test says so.
  http::ServerLimits limits(http::ServerLimits base = {});

 private:
  // Far from zero, so that nothing mistakes it for an unset time.
  std::atomic<std::int64_t> ns_{std::int64_t{1} << 40};
};

}  // namespace qm::testing

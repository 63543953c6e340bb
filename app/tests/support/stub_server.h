#pragma once
// StubServer: a small HTTP/1.1 server on 127.0.0.1 for the window tests, on
// its own thread. By default it serves a front-end folder the way the real
// server does: files under /assets/, index.html for every other page path
// (not /api, /ws or /workstream-files). A test may answer some paths itself
// (`route`), look at the requests it saw, make it hold (accept and never
// answer), reset connections, close them without a reply, stop it (nothing listens, so connections are
// refused) and start it again on the same port.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm::desktop::testing {

struct StubRequest {
  std::string method;
  std::string path;  // with the query
  std::string userAgent;
  // Every header, names in lower case, in the order sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // The raw body (by Content-Length).
  std::string body;
};

struct StubResponse {
  int status = 200;
  std::string contentType = "text/html; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class StubServer {
 public:
  enum class Mode { serve, hold, reset, close };
  using Route = std::function<std::optional<StubResponse>(const StubRequest&)>;

  // Serves `folder` (may be empty: then only `route` answers, else 404).
  explicit StubServer(std::filesystem::path folder, Route route = {});
  ~StubServer();
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://localhost:<port>"
  std::string origin() const;

  std::vector<StubRequest> requests() const;
  // Connections accepted while holding and not closed yet.
  std::size_t heldConnections() const;
  void reset();
  void setMode(Mode mode);
  void stop();
  // Listens again on the same port.
  void restart();

 private:
  void listen();
  void run(int listener, int wake);
  void serve(int fd, int wake);
  StubResponse answer(const StubRequest& request) const;

  std::filesystem::path folder_;
  Route route_;
  std::uint16_t port_ = 0;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::vector<std::thread> workers_;  // the server thread's own
  mutable std::mutex mu_;
  std::vector<StubRequest> requests_;
  std::vector<int> held_;
  Mode mode_ = Mode::serve;
};

}  // namespace qm::desktop::testing

#pragma once
// The server as a benchmark measures it: a real shared state over fresh
// databases in a temporary folder, and the real router and HTTP frame on
// 127.0.0.1, in this process so the benchmark can also reach the state.
#include <filesystem>
#include <future>
#include <memory>

#include "api/routes.h"
#include "state/app_state.h"
#include "config/config.h"
#include "http/http_server.h"
#include "runtime/runtime.h"

namespace qm::bench {

// A temporary folder with the data and code folders the configuration names,
// and the state over them. The folder is removed at the end.
class BenchState {
 public:
  explicit BenchState(const char* name);
  ~BenchState();
  BenchState(const BenchState&) = delete;
  BenchState& operator=(const BenchState&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const Config& config() const { return *config_; }
  const std::shared_ptr<state::AppState>& state() const { return state_; }
  // Hands the state over, for a caller that must drop it at a moment of its
  // own (while its runtime still runs, say).
  std::shared_ptr<state::AppState> take_state() { return std::move(state_); }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<const Config> config_;
  std::shared_ptr<state::AppState> state_;
};

// Serves the state's routes on a port the system chooses, on `threads` runtime
// threads, until stop() or the end of the object.
class BenchServer {
 public:
  BenchServer(const std::shared_ptr<state::AppState>& state, unsigned threads, int backlog = 128);
  ~BenchServer();
  BenchServer(const BenchServer&) = delete;
  BenchServer& operator=(const BenchServer&) = delete;

  unsigned short port() const { return port_; }
  runtime::Runtime& runtime() { return *runtime_; }
  // Stops serving, as SIGTERM would, and waits up to 10 s for the end; the
  // watched repositories' tasks are aborted and gone before the runtime stops.
  void stop();

 private:
  struct Serving;
  std::shared_ptr<state::AppState> state_;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<Serving> serving_;
  unsigned short port_ = 0;
  std::promise<void> served_;
  bool stopped_ = false;
};

}  // namespace qm::bench

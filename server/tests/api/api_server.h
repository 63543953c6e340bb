#pragma once
// The one server fixture of the API tests: the server's router on a real
// AppState over real main and index databases in a temporary folder, served on
// 127.0.0.1 port 0 by the HTTP frame, with requests over real HTTP
// (support/http_client.h). Compiled once into qm_test_api.
//
// Its settings are the same for every test:
//   - the watch registry's supervisors run with idle pollers and indexers, and
//     a repository's opening passes a gate the test may shut, so the only git
//     runs, writes and events are those of the code under test;
//   - the pooled connections get the server's own settings for the run mode,
//     and the busy time-out of `Options::busy_timeout` when one is given
//     (kShortBusyTimeout for tests that hold the write lock past it);
//   - every statement the pooled connections start is counted (trigger
//     statements aside), "BEGIN IMMEDIATE" separately, and every sleep of
//     SQLite's busy wait in this process (vfs_sleeps), so a test can tell that
//     a request waits for a lock without sleeping itself;
//   - the change events are read from a receiver subscribed before the first
//     request, in their wire form, exactly what a page's WebSocket is sent.
// Handlers can also be awaited directly on the fixture's runtime (run, start),
// and repositories put straight into the map (add_repo) without a supervisor.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "config/config.h"
#include "runtime/runtime.h"
#include "support/git_fixture.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace qm::watch {
struct SupervisorSeams;
}

namespace qm::testing {

class TestServer;

// Long enough for a request to wait out a brief lock, short enough that a test
// of a lock held past it takes a fraction of a second.
inline constexpr std::chrono::milliseconds kShortBusyTimeout{200};

// Sleeps of SQLite's busy handler (and any other VFS sleep) in this process
// since the first fixture started.
std::uint64_t vfs_sleeps();

// Openings wait here while it is shut (at most a minute, so a failing test
// never hangs its runtime's end).
class OpeningGate {
 public:
  void shut();
  void open();
  void pass();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
};

class ApiServer {
 public:
  struct Options {
    bool native = true;
    // Changes the configuration before anything is opened with it.
    std::function<void(Config&)> configure;
    // May build the database file first (an older schema with rows); the
    // fixture then upgrades it as start-up does.
    std::function<void(const std::filesystem::path&)> before_open;
    // The pooled connections' busy time-out; the run mode's own when unset.
    std::optional<std::chrono::milliseconds> busy_timeout;
  };

  ApiServer();
  explicit ApiServer(Options options);
  // Ends the supervisors and the server; fails the test when a WebSocket
  // session's receiver outlived it.
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  const std::shared_ptr<state::AppState>& state() const { return state_; }
  const TempDir& dir() const { return dir_; }
  std::filesystem::path code() const;
  std::filesystem::path db_path() const;
  std::uint16_t port() const;
  runtime::Runtime& runtime();
  OpeningGate& gate() { return *gate_; }

  // Requests on fresh connections; a body is sent with `content_type`.
  HttpReply call(const std::string& method, const std::string& target,
                 const std::optional<std::string>& body = std::nullopt,
                 const std::string& content_type = "application/json");
  HttpReply get(const std::string& target) { return call("GET", target); }
  HttpReply post(const std::string& target, const std::string& body) {
    return call("POST", target, body);
  }
  HttpReply patch(const std::string& target, const std::string& body) {
    return call("PATCH", target, body);
  }
  HttpReply del(const std::string& target) { return call("DELETE", target); }

  // A committed checkout at code/<rel> (one file, a.c), added over HTTP; its slug.
  std::string add_checkout(const std::string& rel);
  // Adds the checkout at code/<rel> over HTTP (POST /api/repos); its slug, or
  // "" after failing the test unless it answers 200.
  std::string watch(const std::string& rel, const std::optional<std::string>& slug = {});
  // A watched repository put straight into the map (no supervisor) whose
  // checkout is code/<slug>.
  std::shared_ptr<state::RepoState> add_repo(const std::string& slug);
  // The same with its own name, rel_path and source; its checkout is where the
  // server puts that source's repositories.
  std::shared_ptr<state::RepoState> add_repo(const std::string& slug, const std::string& name,
                                           const std::string& rel_path, std::int64_t source_id = 1);
  std::shared_ptr<state::RepoState> repo_of(const std::string& slug) const;
  // True once the repository is watched and ready and that change has been
  // announced, so `events()` holds it (within the patience of wait.h).
  bool becomes_ready(const std::string& slug) const;

  // Rows of a query on the database file, read by the SQL shell ("a|b" lines).
  std::string sql(const std::string& query) const;
  // One value of the SQL shell, without its line end.
  std::string value(const std::string& query) const;
  // A scalar query through the server's own pool, as text ("NULL" for null or
  // no row).
  std::string pool_value(const std::string& query) const;
  // A statement through the server's own pool.
  void pool_exec(const std::string& statement) const;

  // The events sent since the last call, in their wire form.
  std::vector<std::string> events();
  // Statements the pooled connections started so far, and "BEGIN IMMEDIATE"s.
  std::uint64_t statements() const;
  std::uint64_t begins() const;

  template <class T>
  std::future<T> start(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime().io(), std::move(task), boost::asio::use_future);
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return start(std::move(task)).get();
  }

 private:
  struct Counters;
  TempDir dir_;
  std::shared_ptr<OpeningGate> gate_ = std::make_shared<OpeningGate>();
  std::shared_ptr<Counters> counters_;
  std::shared_ptr<const watch::SupervisorSeams> previous_seams_;
  std::shared_ptr<state::AppState> state_;
  struct Events;
  std::unique_ptr<Events> events_;
  std::unique_ptr<TestServer> server_;
};

// The wire form of the one event every successful workstream write sends.
inline const std::string kWorkstreamsChanged = R"({"type":"workstreams_changed"})";

}  // namespace qm::testing

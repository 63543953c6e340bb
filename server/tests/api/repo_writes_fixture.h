#pragma once
// The repository endpoints that write, over real HTTP: the server's router on
// a real AppState (real databases in a temporary folder), served on 127.0.0.1,
// watching real git checkouts with the real watch registry and supervisor.
// The events the handlers send are read by a receiver subscribed before any
// request.
//
// The supervisor's opening passes a gate the test controls, so "starting"
// lasts exactly as long as the test wants; the poller and the indexer are idle
// bodies, so the only git runs and events are those of the code under test
// and of the opening.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/app_state_fixture.h"
#include "api/routes.h"
#include "api/ws_event.h"
#include "events/events.h"
#include "http/test_server.h"
#include "runtime/first_of.h"
#include "support/git_fixture.h"
#include "support/wait.h"
#include "watch/supervisor_seams.h"

namespace qm::testing {

// Openings wait here while it is shut (at most a minute, so a failing test
// never hangs its runtime's end).
class OpeningGate {
 public:
  void shut() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::minutes(1), [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
};

inline boost::asio::awaitable<void> idle_body(std::shared_ptr<app::AppState>,
                                              std::shared_ptr<app::RepoState>) {
  co_await runtime::never<std::monostate>();
}

class RepoWritesTest : public ::testing::Test {
 protected:
  explicit RepoWritesTest(bool native = true, std::function<void(Config&)> adjust = nullptr)
      : f_(native, std::move(adjust)) {
    use_fixture_git_environment();
    watch::SupervisorSeams seams = watch::production_seams();
    seams.poller = idle_body;
    seams.indexer = idle_body;
    auto production_open = seams.open_job;
    seams.open_job = [gate = gate_, production_open](const std::shared_ptr<app::AppState>& s,
                                                     const std::shared_ptr<app::RepoState>& r) {
      gate->pass();
      return production_open(s, r);
    };
    previous_seams_ =
        watch::set_supervisor_seams(std::make_shared<const watch::SupervisorSeams>(seams));
    events_.emplace(f_.state()->events.subscribe());
    server_.emplace(api::router(f_.state()));
  }
  // A test's pages are gone by now; their sessions end, and so drop their
  // receivers, before the server's runtime goes (a receiver waiting in the
  // channel must not outlive the loop it would wake).
  ~RepoWritesTest() override {
    gate_->open();
    f_.state()->abort_watchers();
    const std::size_t own = events_ ? 1 : 0;
    EXPECT_TRUE(eventually([&] { return f_.state()->events.receiver_count() == own; }))
        << "a WebSocket session outlived its page";
    server_.reset();
    watch::set_supervisor_seams(previous_seams_);
  }

  std::shared_ptr<app::AppState> state() const { return f_.state(); }
  std::filesystem::path code() const { return state()->config->code_root; }

  RawClient::Reply call(const std::string& method, const std::string& target,
                        const std::optional<std::string>& body = std::nullopt) {
    std::vector<std::string> headers;
    if (body) headers.push_back("content-type: application/json");
    return exchange(server_->port(), request_text(method, target, headers, body));
  }
  // A body of one string member, escaped as JSON needs.
  static std::string body_of(const std::string& key, const std::string& value) {
    return nlohmann::json{{key, value}}.dump();
  }

  // A committed checkout at code/<rel>.
  GitRepo make_repo(const std::string& rel) {
    GitRepo repo(code() / rel);
    repo.write("README.md", "hello\n");
    repo.commit_all("first");
    return repo;
  }

  // Adds code/<rel> over HTTP; fails the test unless it answers 200.
  std::string add(const std::string& rel, const std::optional<std::string>& slug = {}) {
    nlohmann::json body{{"rel_path", rel}};
    if (slug) body["slug"] = *slug;
    auto reply = call("POST", "/api/repos", body.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.status == 200 ? nlohmann::json::parse(reply.body).at("slug").get<std::string>()
                               : "";
  }

  // The events sent since the last call, as the socket would write them.
  std::vector<std::string> sent_events() {
    std::vector<std::string> out;
    while (auto got = events_->try_recv()) {
      if (auto* e = std::get_if<events::ChangeEvent>(&*got))
        out.push_back(api::ws::encode_event(*e));
    }
    return out;
  }

  std::shared_ptr<app::RepoState> repo_of(const std::string& slug) const {
    return state()->repos.get(slug).value_or(nullptr);
  }
  bool becomes_ready(const std::string& slug) const {
    return eventually([&] {
      auto r = repo_of(slug);
      return r && r->availability.get() == app::RepoAvailability::ready();
    });
  }

  // The value of a scalar query as text ("NULL" for null or no row), through
  // the server's own pool.
  std::string sql_value(const std::string& query) {
    auto conn = state()->db.conn();
    auto st = conn->prepare("SELECT CAST((" + query + ") AS TEXT)");
    st.step();
    return st.is_null(0) ? "NULL" : st.text(0);
  }
  void sql(const std::string& statement) { state()->db.conn()->exec(statement); }

  static constexpr const char* kReposChanged = R"({"type":"repos_changed"})";

  AppStateFixture f_;
  std::shared_ptr<OpeningGate> gate_ = std::make_shared<OpeningGate>();
  std::shared_ptr<const watch::SupervisorSeams> previous_seams_;
  std::optional<events::Receiver> events_;
  std::optional<TestServer> server_;
};

}  // namespace qm::testing

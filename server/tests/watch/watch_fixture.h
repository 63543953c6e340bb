#pragma once
// A shared state over real databases in a temporary folder, on a real
// multi-threaded runtime, for the tests of the watch registry and the
// supervisor: repositories are real git checkouts under the code root, the
// supervisor's seams are the production ones until a test replaces entries,
// and the log goes to a file the test can read while the server code runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "events/events.h"
#include "runtime/first_of.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "store/index_db.h"
#include "store/main_db.h"
#include "store/rows.h"
#include "support/git_fixture.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "watch/registry.h"
#include "watch/supervisor_seams.h"

namespace qm::watch::testing {

using qm::testing::eventually;

// Standard output into a file for the fixture's life; the log lines written
// meanwhile can be read at any moment.
class LogToFile {
 public:
  explicit LogToFile(std::filesystem::path file) : file_(std::move(file)) {
    logging::init(std::nullopt);
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    std::FILE* f = std::fopen(file_.c_str(), "w");
    ::dup2(::fileno(f), STDOUT_FILENO);
    std::fclose(f);
    logging::set_filter(*logging::parse_filter("veld_mark=debug"));
  }
  ~LogToFile() {
    logging::flush();
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    logging::set_filter(logging::default_filter());
    // gtest wrote its failure messages into the file too.
    if (::testing::Test::HasFailure()) {
      std::fputs(qm::testing::read_file(file_).c_str(), stderr);
    }
  }
  std::string text() const {
    logging::flush();
    return qm::testing::read_file(file_);
  }
  bool has(const std::string& needle) const { return text().find(needle) != std::string::npos; }
  std::size_t count(const std::string& needle) const {
    const std::string t = text();
    std::size_t n = 0;
    for (auto at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

// Counts the starts of a stand-in task body and how many of them still run;
// a body that is aborted stops running when its frame goes.
struct BodyCounter {
  std::atomic<int> starts{0};
  std::atomic<int> running{0};
};

inline boost::asio::awaitable<void> run_until_aborted(std::shared_ptr<BodyCounter> c) {
  ++c->starts;
  ++c->running;
  struct Leave {
    BodyCounter& c;
    ~Leave() { --c.running; }
  } leave{*c};
  co_await runtime::never<std::monostate>();
}

inline RepoTaskBody counted_body(std::shared_ptr<BodyCounter> c) {
  return [c](std::shared_ptr<state::AppState>, std::shared_ptr<state::RepoState>) {
    return run_until_aborted(c);
  };
}

class WatchTest : public ::testing::Test {
 protected:
  WatchTest() : log_(dir_ / "log.txt") {
    qm::testing::use_fixture_git_environment();
    rt_.start();
    Config c;
    c.native = true;
    c.code_root = dir_ / "code";
    c.remote_cache_root = dir_ / "remotes";
    c.db_path = dir_ / "data/veld-mark.db";
    c.index_db_path = dir_ / "data/index.db";
    c.fs_events = false;
    std::filesystem::create_directories(c.code_root);
    config_ = c;
    seams_ = production_seams();
    seams_.poller = counted_body(poller_);
  }

  ~WatchTest() override {
    // The supervisors end before the runtime goes: one still waiting on its
    // repository's retry wake-up would keep that state (and its file watcher)
    // alive through the wake-up's own list of waiters.
    if (state_) {
      std::vector<runtime::TaskHandle> handles;
      state_->watchers.for_each([&](const std::string&, const state::RepoWatch& w) {
        handles.insert(handles.end(), w.tasks.begin(), w.tasks.end());
      });
      state_->abort_watchers();
      for (const auto& h : handles) eventually([&] { return h.finished(); });
    }
    if (previous_) set_supervisor_seams(previous_);
  }

  // Builds the state with the configuration and seams as the test left them.
  void start() {
    auto config = std::make_shared<const Config>(config_);
    store::IndexDb index_db(config_.index_db_path, store::open_index_db(config_.index_db_path, false),
                         false);
    auto [tx, rx] = events::channel();
    events_.emplace(std::move(rx));
    state_ = state::AppState::create(store::open_main_db(config_.main_db_settings()), index_db,
                                   "2026-01-02T03:04:05Z", config, tx);
    previous_ = set_supervisor_seams(std::make_shared<const SupervisorSeams>(seams_));
  }

  // A committed git checkout at code/<rel>.
  qm::testing::GitRepo make_repo(const std::string& rel) {
    qm::testing::GitRepo repo(config_.code_root / rel);
    repo.write("README.md", "hello\n");
    repo.commit_all("first");
    return repo;
  }

  store::Repo row(std::int64_t id, const std::string& slug,
               std::optional<std::string> override_branch = std::nullopt) const {
    store::Repo r;
    r.id = id;
    r.slug = slug;
    r.source_id = 1;
    r.rel_path = slug;
    r.display_name = slug;
    r.active = true;
    r.created_at = "2026-01-02T03:04:05Z";
    r.default_branch_override = std::move(override_branch);
    return r;
  }

  std::shared_ptr<state::RepoState> repo_of(const std::string& slug) const {
    return state_->repos.get(slug).value_or(nullptr);
  }

  state::RepoAvailability availability(const std::string& slug) const {
    auto r = repo_of(slug);
    return r ? r->availability.get() : state::RepoAvailability::unavailable("not in the map");
  }

  bool becomes(const std::string& slug, state::RepoAvailability wanted) const {
    return eventually([&] { return availability(slug) == wanted; });
  }

  // The "repos_changed" events sent since the last call.
  int repos_changed() {
    int n = 0;
    while (auto got = events_->try_recv()) {
      if (auto* e = std::get_if<events::ChangeEvent>(&*got);
          e && std::holds_alternative<events::ChangeEvent::ReposChanged>(e->value)) {
        ++n;
      }
    }
    return n;
  }

  // The "repos_changed" events sent since the last call, once at least
  // `expected` came: the supervisor publishes a change before it announces
  // it, so a test that saw the new availability may be just ahead of the event.
  int repos_changed_after(int expected) {
    int n = 0;
    eventually([&] {
      n += repos_changed();
      return n >= expected;
    });
    return n + repos_changed();
  }

  qm::testing::TempDir dir_;
  // Declared after the folder and before the state: it outlives every task
  // handle the state keeps, and waits for running jobs before the folder goes.
  runtime::Runtime rt_{4};
  LogToFile log_;
  Config config_;
  SupervisorSeams seams_;
  std::shared_ptr<BodyCounter> poller_ = std::make_shared<BodyCounter>();
  std::optional<events::Receiver> events_;
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<const SupervisorSeams> previous_;
};

}  // namespace qm::watch::testing

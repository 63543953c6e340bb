/*
 * Brings up a complete server for one test and takes it down in a fixed order. The constructor
 * installs idle supervisor seams, fills the configuration, upgrades the main database, opens a
 * pool whose connections report their statements to shared counters, and serves the router over
 * the resulting state. Requests travel over HTTP, while add_repo, pool_value and pool_exec reach
 * into the same state directly. The gate and the counters are shared with the seam lambdas, which
 * may still run while the fixture shuts down. The event receiver subscribes before the server
 * exists, so it is in place for the first request.
 */
#include "api/api_server.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "api/routes.h"
#include "api/ws/ws_event.h"
#include "state/app_state.h"
#include "events/events.h"
#include "http/test_server.h"
#include "repos/paths.h"
#include "runtime/first_of.h"
#include "sqlite/pool.h"
#include "store/index_db.h"
#include "store/main_db.h"
#include "store/settings.h"
#include "support/db_fixture.h"
#include "support/git_fixture.h"
#include "support/wait.h"
#include "watch/supervisor_seams.h"

namespace qm::testing {
namespace {

// Process-wide and not reset between fixtures, so a test compares two readings; atomic because
// several threads may sleep at once.
std::atomic<std::uint64_t> g_sleeps{0};
int (*g_forward_sleep)(sqlite3_vfs*, int) = nullptr;

// Installs, once, a default VFS that forwards to the one it replaces and
// counts its sleeps; before the fixture opens its first connection.
bool count_vfs_sleeps() {
  // The static runs this body once per process. A second run would read the counting sleep back as
  // the function to forward to, and it would then call itself without end.
  static const bool installed = [] {
    // A copy of the default VFS, so everything but the sleep works as before; static because
    // SQLite keeps the pointer after registration.
    static sqlite3_vfs counting = *sqlite3_vfs_find(nullptr);
    g_forward_sleep = counting.xSleep;
    counting.zName = "qm_counting_sleeps";
    counting.pNext = nullptr;
    counting.xSleep = [](sqlite3_vfs* vfs, int micros) {
      g_sleeps.fetch_add(1);
      return g_forward_sleep(vfs, micros);
    };
    return sqlite3_vfs_register(&counting, /*makeDflt=*/1) == SQLITE_OK;
  }();
  return installed;
}

// Stays pending until it is cancelled; the unnamed parameters live in the coroutine frame and keep
// the state and the repository alive that long.
boost::asio::awaitable<void> idle_body(std::shared_ptr<state::AppState>,
                                       std::shared_ptr<state::RepoState>) {
  co_await runtime::never<std::monostate>();
}

}  // namespace

std::uint64_t vfs_sleeps() { return g_sleeps.load(); }

void OpeningGate::shut() {
  std::lock_guard lock(mu_);
  open_ = false;
}

void OpeningGate::open() {
  {
    std::lock_guard lock(mu_);
    open_ = true;
  }
  cv_.notify_all();
}

void OpeningGate::pass() {
  std::unique_lock lock(mu_);
  // The predicate is checked before waiting, so an open gate passes at once. The result is
  // dropped: after the minute the opening goes on though the gate is still shut.
  cv_.wait_for(lock, std::chrono::minutes(1), [this] { return open_; });
}

struct ApiServer::Counters {
  std::atomic<std::uint64_t> statements{0};
  std::atomic<std::uint64_t> begins{0};

  // The repositories whose poller has started. The supervisor starts it only
  // after announcing the ready state, so from then on that announcement is
  // among the events a test reads.
  std::mutex pollers_mu;
  // Weak, so the list keeps no repository alive; expired entries are dropped at the next
  // insertion.
  std::vector<std::weak_ptr<state::RepoState>> pollers_started;

  void poller_started(const std::shared_ptr<state::RepoState>& repo) {
    std::lock_guard lock(pollers_mu);
    std::erase_if(pollers_started, [](const auto& w) { return w.expired(); });
    pollers_started.push_back(repo);
  }
  // A null `repo` would equal the empty pointer of an expired entry, so becomes_ready tests for
  // null first.
  bool has_poller(const std::shared_ptr<state::RepoState>& repo) {
    std::lock_guard lock(pollers_mu);
    return std::any_of(pollers_started.begin(), pollers_started.end(),
                       [&](const auto& w) { return w.lock() == repo; });
  }

  static int note(unsigned, void* self, void*, void* sql) {
    auto* c = static_cast<Counters*>(self);
    const char* text = static_cast<const char*>(sql);
    // Statements of triggers are reported with a leading "--"; they are not
    // statements of their own.
    if (!(text && text[0] == '-' && text[1] == '-')) c->statements.fetch_add(1);
    // Compares the whole text: "BEGIN IMMEDIATE" raises both counters, a plain "BEGIN" only the
    // first.
    if (text && std::string_view(text) == "BEGIN IMMEDIATE") c->begins.fetch_add(1);
    return 0;
  }
};

struct ApiServer::Events {
  explicit Events(events::Receiver r) : receiver(std::move(r)) {}
  events::Receiver receiver;
};

ApiServer::ApiServer() : ApiServer(Options{}) {}

ApiServer::ApiServer(Options options) : counters_(std::make_shared<Counters>()) {
  // A connection keeps the VFS it was opened with, so this precedes every database opening below.
  EXPECT_TRUE(count_vfs_sleeps());
  use_fixture_git_environment();
  watch::SupervisorSeams seams = watch::production_seams();
  seams.poller = [counters = counters_](std::shared_ptr<state::AppState> s,
                                        std::shared_ptr<state::RepoState> r) {
    counters->poller_started(r);
    return idle_body(std::move(s), std::move(r));
  };
  seams.indexer = idle_body;
  // Copied before open_job is replaced, so the wrapper calls the production opening and not
  // itself.
  auto production_open = seams.open_job;
  seams.open_job = [gate = gate_, production_open](const std::shared_ptr<state::AppState>& s,
                                                   const std::shared_ptr<state::RepoState>& r) {
    gate->pass();
    return production_open(s, r);
  };
  previous_seams_ =
      watch::set_supervisor_seams(std::make_shared<const watch::SupervisorSeams>(seams));

  Config c;
  c.native = options.native;
  c.code_root = dir_ / "code";
  c.db_path = dir_ / "data/veld-mark.db";
  c.index_db_path = dir_ / "cache/index.db";
  c.remote_cache_root = dir_ / "data/remotes";
  c.artifacts_dir = dir_ / "data/artifacts";
  c.diff_cache_bytes = 1 << 20;
  // Runs before the folders are made, so a path changed here is the one created.
  if (options.configure) options.configure(c);
  std::filesystem::create_directories(c.code_root);
  std::filesystem::create_directories(c.artifacts_dir);
  // With the default paths, making data/artifacts has also made data/, so the hook can create the
  // database file there.
  if (options.before_open) options.before_open(c.db_path);
  auto config = std::make_shared<const Config>(c);
  // Done before the pool exists, so no pooled connection meets the old schema and the upgrade's
  // statements stay out of the counts.
  store::upgrade_main_db(config->main_db_settings());
  auto counters = counters_;
  const store::ConnSettings mode{c.native};
  const auto busy = options.busy_timeout;
  auto pool = std::make_shared<sqlite::Pool>(c.db_path, [counters, mode, busy](sqlite::Connection& conn) {
    mode(conn);
    if (busy) conn.exec("PRAGMA busy_timeout = " + std::to_string(busy->count()));
    sqlite3_trace_v2(conn.handle(), SQLITE_TRACE_STMT, &Counters::note, counters.get());
  });
  store::IndexDb index_db(c.index_db_path, store::open_index_db(c.index_db_path, c.word_tokenizer),
                       c.word_tokenizer);
  // `first` goes when the constructor returns, which leaves the receiver in events_ as the single
  // one the destructor expects.
  auto [sender, first] = events::channel();
  state_ = state::AppState::create(store::MainDb{c.db_path, pool}, std::move(index_db),
                                 "2026-01-02T03:04:05Z", config, std::move(sender));
  events_ = std::make_unique<Events>(state_->events.subscribe());
  server_ = std::make_unique<TestServer>(api::router(state_));
}

// A test's pages are gone by now; their sessions end, and so drop their
// receivers, before the server's runtime goes (a receiver waiting in the
// channel must not outlive the loop it would wake).
ApiServer::~ApiServer() {
  // Opened first, since an opening held at the gate would keep its thread for up to a minute of
  // the shutdown.
  gate_->open();
  state_->abort_watchers();
  EXPECT_TRUE(eventually([&] { return state_->events.receiver_count() == 1; }))
      << "a WebSocket session outlived its page";
  server_.reset();
  watch::set_supervisor_seams(previous_seams_);
}

std::filesystem::path ApiServer::code() const { return state_->config->code_root; }
std::filesystem::path ApiServer::db_path() const { return state_->config->db_path; }
std::uint16_t ApiServer::port() const { return server_->port(); }
runtime::Runtime& ApiServer::runtime() { return server_->runtime(); }

HttpReply ApiServer::call(const std::string& method, const std::string& target,
                          const std::optional<std::string>& body, const std::string& content_type) {
  return http_call(port(), method, target, body, content_type);
}

std::string ApiServer::add_checkout(const std::string& rel) {
  GitRepo repo(code() / rel);
  repo.write("a.c", "int a;\n");
  repo.commit_all("first");
  return watch(rel);
}

std::string ApiServer::watch(const std::string& rel, const std::optional<std::string>& slug) {
  nlohmann::json body{{"rel_path", rel}};
  if (slug) body["slug"] = *slug;
  auto reply = post("/api/repos", body.dump());
  EXPECT_EQ(reply.status, 200) << reply.body;
  // The failed expectation above does not stop the function, so a refusal's body must not be
  // searched for a slug.
  return reply.status == 200 ? nlohmann::json::parse(reply.body).at("slug").get<std::string>() : "";
}

// Starts no poller, which becomes_ready waits for, so that check does not fit a repository added
// this way.
std::shared_ptr<state::RepoState> ApiServer::add_repo(const std::string& slug) {
  state::RepoState::Init init;
  init.slug = slug;
  init.name = slug;
  init.rel_path = slug;
  init.path = code() / slug;
  init.cache_bytes = state_->config->diff_cache_bytes;
  auto repo = std::make_shared<state::RepoState>(std::move(init));
  state_->repos.insert(slug, repo);
  return repo;
}

std::shared_ptr<state::RepoState> ApiServer::add_repo(const std::string& slug,
                                                    const std::string& name,
                                                    const std::string& rel_path,
                                                    std::int64_t source_id) {
  state::RepoState::Init init;
  init.slug = slug;
  init.name = name;
  init.rel_path = rel_path;
  init.source_id = source_id;
  init.path = repos::local_path(*state_->config, source_id, rel_path);
  init.cache_bytes = state_->config->diff_cache_bytes;
  auto repo = std::make_shared<state::RepoState>(std::move(init));
  state_->repos.insert(slug, repo);
  return repo;
}

std::shared_ptr<state::RepoState> ApiServer::repo_of(const std::string& slug) const {
  return state_->repos.get(slug).value_or(nullptr);
}

bool ApiServer::becomes_ready(const std::string& slug) const {
  // Looks the slug up again at each attempt, because the repository may enter the map only after
  // the wait has begun.
  return eventually([&] {
    auto r = repo_of(slug);
    return r && r->availability.get() == state::RepoAvailability::ready() &&
           counters_->has_poller(r);
  });
}

std::string ApiServer::sql(const std::string& query) const {
  return testing::sql(db_path(), query);
}

std::string ApiServer::value(const std::string& query) const {
  std::string out = sql(query);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string ApiServer::pool_value(const std::string& query) const {
  auto conn = state_->db.conn();
  // As a scalar subquery the query yields one row even when it finds none, so null and "no row"
  // both arrive as NULL. It runs on a pooled connection and therefore raises statements().
  auto st = conn->prepare("SELECT CAST((" + query + ") AS TEXT)");
  st.step();
  return st.is_null(0) ? "NULL" : st.text(0);
}

void ApiServer::pool_exec(const std::string& statement) const {
  state_->db.conn()->exec(statement);
}

std::vector<std::string> ApiServer::events() {
  std::vector<std::string> out;
  while (auto r = events_->receiver.try_recv()) {
    if (auto* e = std::get_if<events::ChangeEvent>(&*r)) {
      out.push_back(api::ws::encode_event(*e));
    } else {
      // A marker instead of a skipped entry, so a comparison with the expected events fails when
      // some were lost.
      out.push_back("<lagged or closed>");
    }
  }
  return out;
}

std::uint64_t ApiServer::statements() const { return counters_->statements.load(); }
std::uint64_t ApiServer::begins() const { return counters_->begins.load(); }

}  // namespace qm::testing

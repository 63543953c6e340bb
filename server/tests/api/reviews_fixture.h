#pragma once
// The comment and review routes of the real router on a real AppState over a
// real main database file, served on 127.0.0.1 port 0. Repositories are added
// as a page adds them: a git checkout under the code root and POST /api/repos
// (the watch registry runs with idle pollers and indexers, so the only writes
// are those of the code under test).
//
// The pool's connections report every statement they start, so a test can
// tell that requests have reached their "BEGIN IMMEDIATE" (and so wait for the
// write lock a test holds) without sleeping; `busy_timeout_ms` sets how long
// they wait before answering busy.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/repo_writes_fixture.h"
#include "api/routes.h"
#include "api/workstream_board.h"
#include "app/app_state.h"
#include "config/config.h"
#include "events/events.h"
#include "http/test_server.h"
#include "sqlite/pool.h"
#include "store/index_db.h"
#include "store/main_db.h"
#include "store/settings.h"
#include "support/db_fixture.h"
#include "support/git_fixture.h"
#include "support/temp_dir.h"
#include "watch/supervisor_seams.h"

namespace qm::testing {

class ReviewsServer {
 public:
  explicit ReviewsServer(int busy_timeout_ms = 5000) {
    use_fixture_git_environment();
    watch::SupervisorSeams seams = watch::production_seams();
    seams.poller = idle_body;
    seams.indexer = idle_body;
    previous_seams_ =
        watch::set_supervisor_seams(std::make_shared<const watch::SupervisorSeams>(seams));
    Config c;
    c.native = true;
    c.code_root = dir_ / "code";
    c.db_path = dir_ / "data/veld-mark.db";
    c.index_db_path = dir_ / "cache/index.db";
    c.remote_cache_root = dir_ / "data/remotes";
    c.artifacts_dir = dir_ / "data/artifacts";
    c.diff_cache_bytes = 1 << 20;
    std::filesystem::create_directories(c.code_root);
    auto config = std::make_shared<const Config>(c);
    db::upgrade_main_db(config->main_db_settings());
    auto begins = begins_;
    auto pool =
        std::make_shared<db::Pool>(c.db_path, [begins, busy_timeout_ms](db::Connection& conn) {
          db::main_conn_settings(conn);
          conn.exec("PRAGMA busy_timeout = " + std::to_string(busy_timeout_ms));
          sqlite3_trace_v2(conn.handle(), SQLITE_TRACE_STMT, &note_statement, begins.get());
        });
    db::IndexDb index_db(c.index_db_path, db::open_index_db(c.index_db_path, c.word_tokenizer),
                         c.word_tokenizer);
    auto [sender, first] = events::channel();
    state_ = app::AppState::create(db::MainDb{c.db_path, pool}, std::move(index_db),
                                   "2026-01-02T03:04:05Z", config, std::move(sender));
    server_ = std::make_unique<TestServer>(api::router(state_));
  }
  ~ReviewsServer() {
    state_->abort_watchers();
    server_.reset();
    watch::set_supervisor_seams(previous_seams_);
  }

  // A committed checkout at code/<rel>, added over HTTP; its slug.
  std::string add_repo(const std::string& rel) {
    GitRepo repo(state_->config->code_root / rel);
    repo.write("a.c", "int a;\n");
    repo.commit_all("first");
    return watch(rel);
  }
  // The checkout at code/<rel>, made by the caller, added over HTTP; its slug.
  std::string watch(const std::string& rel) {
    auto reply = post("/api/repos", nlohmann::json{{"rel_path", rel}}.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.status == 200 ? nlohmann::json::parse(reply.body).at("slug").get<std::string>()
                               : "";
  }

  HttpReply call(boost::beast::http::verb method, const std::string& target,
                 const std::optional<std::string>& body = std::nullopt,
                 const std::string& content_type = "application/json") {
    return http_call(server_->port(), method, target, body, content_type);
  }
  HttpReply get(const std::string& target) { return call(boost::beast::http::verb::get, target); }
  HttpReply post(const std::string& target, const std::string& body) {
    return call(boost::beast::http::verb::post, target, body);
  }
  HttpReply patch(const std::string& target, const std::string& body) {
    return call(boost::beast::http::verb::patch, target, body);
  }
  HttpReply del(const std::string& target) {
    return call(boost::beast::http::verb::delete_, target);
  }

  // Rows of a query on the database file, read by the SQL shell ("a|b" lines).
  std::string sql(const std::string& query) const { return testing::sql(db_path(), query); }
  // One value, without its line end.
  std::string value(const std::string& query) const {
    std::string out = sql(query);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // "BEGIN IMMEDIATE" statements the server's connections have started.
  std::uint64_t begins() const { return begins_->load(); }

  std::filesystem::path db_path() const { return state_->config->db_path; }
  const std::shared_ptr<app::AppState>& state() const { return state_; }
  std::uint16_t port() const { return server_->port(); }

 private:
  static int note_statement(unsigned, void* counter, void*, void* sql) {
    if (std::string_view(static_cast<const char*>(sql)) == "BEGIN IMMEDIATE") {
      static_cast<std::atomic<std::uint64_t>*>(counter)->fetch_add(1);
    }
    return 0;
  }

  TempDir dir_;
  std::shared_ptr<std::atomic<std::uint64_t>> begins_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<const watch::SupervisorSeams> previous_seams_;
  std::shared_ptr<app::AppState> state_;
  std::unique_ptr<TestServer> server_;
};

// The JSON error body {"detail", "kind"} with its status.
inline void expect_error(const HttpReply& reply, int status, const std::string& detail,
                         const std::string& kind) {
  EXPECT_EQ(reply.status, status) << reply.body;
  EXPECT_EQ(reply.body, nlohmann::json({{"detail", detail}, {"kind", kind}}).dump());
}

// The frame's own plain-text refusal.
inline void expect_plain(const HttpReply& reply, int status) {
  EXPECT_EQ(reply.status, status) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
}

// Two repositories, "demo" (the one under test) and "other", and the requests
// that make comments and reviews through the routes.
class TwoRepoReviewsTest : public ::testing::Test {
 protected:
  explicit TwoRepoReviewsTest(int busy_timeout_ms = 5000) : s(busy_timeout_ms) {
    slug = s.add_repo("demo");
    other = s.add_repo("other");
  }
  std::string at(const std::string& tail, const std::string& repo = "") {
    return "/api/r/" + (repo.empty() ? slug : repo) + tail;
  }
  nlohmann::json ok(const HttpReply& reply) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.status == 200 ? nlohmann::json::parse(reply.body) : nlohmann::json();
  }
  // A comment on the view (which joins the stream's active review); its id.
  std::string comment(const std::string& key = "main", const std::string& repo = "",
                      const std::string& kind = "branch") {
    const nlohmann::json body = {{"view", {{"kind", kind}, {"key", key}}},
                                 {"file", "a.c"},
                                 {"side", "new"},
                                 {"body", "note"}};
    return ok(s.post(at("/comments", repo), body.dump())).at("id");
  }
  // The ids of the reviews holding the comment, comma-separated.
  std::string review_of(const std::string& comment_id) {
    return s.value("SELECT group_concat(review_id) FROM review_comment WHERE comment_id = '" +
                   comment_id + "'");
  }
  nlohmann::json active(const std::string& query = "?kind=branch&key=main") {
    return ok(s.get(at("/active-review" + query)));
  }
  // Every row of the review tables, to show that a refused request wrote nothing.
  std::string tables() {
    return s.sql(
        "SELECT * FROM review ORDER BY id; SELECT * FROM review_comment ORDER BY 1, 2;"
        "SELECT * FROM review_message ORDER BY id; SELECT * FROM active_review ORDER BY 1, 2;"
        "SELECT * FROM comment ORDER BY id");
  }
  ReviewsServer s;
  std::string slug;
  std::string other;
};

}  // namespace qm::testing

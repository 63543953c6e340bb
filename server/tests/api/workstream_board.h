#pragma once
// The workstream routes of the real router on a real AppState over a real
// main database file, served on 127.0.0.1 port 0, for the board's tests:
//
//   - requests go over HTTP with a plain blocking client (no read time-out of
//     its own, so a reply that comes only after the busy time-out still arrives);
//   - fixture rows are written into the server's database file by the SQL
//     shell, a separate process on the same SQLite build;
//   - the change events are read from a receiver subscribed to AppState::events
//     before the first request, in their wire form ({"type":…}), exactly what a
//     page's WebSocket would be sent;
//   - every statement the server's pooled connections start is counted
//     (sqlite3_trace_v2), and every sleep of SQLite's busy wait in this process
//     is counted too (a VFS that forwards to the default one), so a test can
//     tell when a request is waiting for the write lock without sleeping itself.
#include <sqlite3.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/routes.h"
#include "api/ws_event.h"
#include "app/app_state.h"
#include "config/config.h"
#include "events/events.h"
#include "http/test_server.h"
#include "sqlite/pool.h"
#include "store/index_db.h"
#include "store/main_db.h"
#include "store/settings.h"
#include "support/db_fixture.h"
#include "support/temp_dir.h"

namespace qm::testing {

// Sleeps of SQLite's busy handler (and any other VFS sleep) in this process
// since it started. Installed as the default VFS the first time it is asked
// for, before the board opens its connections.
inline std::atomic<std::uint64_t>& vfs_sleeps() {
  static std::atomic<std::uint64_t> sleeps{0};
  static sqlite3_vfs counting = [] {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    sqlite3_vfs copy = *base;
    copy.zName = "qm_counting_sleeps";
    copy.pNext = nullptr;
    return copy;
  }();
  static int (*forward)(sqlite3_vfs*, int) = sqlite3_vfs_find(nullptr)->xSleep;
  static const bool installed = [] {
    counting.xSleep = [](sqlite3_vfs* vfs, int micros) {
      sleeps.fetch_add(1);
      return forward(vfs, micros);
    };
    return sqlite3_vfs_register(&counting, /*makeDflt=*/1) == SQLITE_OK;
  }();
  EXPECT_TRUE(installed);
  return sleeps;
}

struct HttpReply {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
};

// One request on a fresh connection to 127.0.0.1:port.
inline HttpReply http_call(std::uint16_t port, boost::beast::http::verb method,
                           const std::string& target, const std::optional<std::string>& body,
                           const std::string& content_type = "application/json") {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "localhost");
  if (body) {
    if (!content_type.empty()) req.set(http::field::content_type, content_type);
    req.body() = *body;
    req.prepare_payload();
  }
  http::write(socket, req);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(1ull << 31);
  http::read(socket, buffer, parser);
  HttpReply reply;
  reply.status = static_cast<int>(parser.get().result_int());
  reply.body = parser.get().body();
  for (const auto& field : parser.get()) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  return reply;
}

class WorkstreamBoard {
 public:
  // `before_open` may build the database file first (an older schema with rows);
  // the board then upgrades it as start-up does.
  // `configure` may change the configuration (claim lifetime, upload limit).
  explicit WorkstreamBoard(
      const std::function<void(const std::filesystem::path&)>& before_open = nullptr,
      const std::function<void(Config&)>& configure = nullptr) {
    vfs_sleeps();
    Config c;
    c.native = true;
    c.code_root = dir_ / "code";
    c.db_path = dir_ / "data/veld-mark.db";
    c.index_db_path = dir_ / "cache/index.db";
    c.remote_cache_root = dir_ / "data/remotes";
    c.artifacts_dir = dir_ / "data/artifacts";
    std::filesystem::create_directories(c.code_root);
    std::filesystem::create_directories(c.artifacts_dir);
    if (configure) configure(c);
    if (before_open) before_open(c.db_path);
    auto config = std::make_shared<const Config>(c);
    db::upgrade_main_db(config->main_db_settings());
    auto counter = statements_;
    auto pool = std::make_shared<db::Pool>(c.db_path, [counter](db::Connection& conn) {
      db::main_conn_settings(conn);
      sqlite3_trace_v2(conn.handle(), SQLITE_TRACE_STMT, &count_statement, counter.get());
    });
    db::IndexDb index_db(c.index_db_path, db::open_index_db(c.index_db_path, c.word_tokenizer),
                         c.word_tokenizer);
    auto [sender, first] = events::channel();
    state_ = app::AppState::create(db::MainDb{c.db_path, pool}, std::move(index_db),
                                   "2026-01-02T03:04:05Z", config, std::move(sender));
    receiver_.emplace(state_->events.subscribe());
    server_ = std::make_unique<TestServer>(api::router(state_));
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

  // Runs SQL on the server's database file with the SQL shell; rows as "a|b" lines.
  std::string sql(const std::string& query) const { return testing::sql(db_path(), query); }

  // The events sent since the last call, in their wire form.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    while (auto r = receiver_->try_recv()) {
      if (auto* e = std::get_if<events::ChangeEvent>(&*r)) {
        out.push_back(api::ws::encode_event(*e));
      } else {
        out.push_back("<lagged or closed>");
      }
    }
    return out;
  }

  // Statements started by the server's pooled connections so far.
  std::uint64_t statements() const { return statements_->load(); }

  std::filesystem::path db_path() const { return state_->config->db_path; }
  std::uint16_t port() const { return server_->port(); }
  const std::shared_ptr<app::AppState>& state() const { return state_; }

 private:
  static int count_statement(unsigned, void* counter, void*, void* sql) {
    // Statements of triggers are reported with a leading "--"; they are not
    // statements of their own.
    const char* text = static_cast<const char*>(sql);
    if (!(text && text[0] == '-' && text[1] == '-')) {
      static_cast<std::atomic<std::uint64_t>*>(counter)->fetch_add(1);
    }
    return 0;
  }

  TempDir dir_;
  std::shared_ptr<std::atomic<std::uint64_t>> statements_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<app::AppState> state_;
  std::optional<events::Receiver> receiver_;
  std::unique_ptr<TestServer> server_;
};

// The wire form of the one event every successful write sends.
inline const std::string kWorkstreamsChanged = R"({"type":"workstreams_changed"})";

}  // namespace qm::testing

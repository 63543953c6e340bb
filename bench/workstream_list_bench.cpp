// The workstream board's list under size, through the real router and HTTP
// frame on 127.0.0.1: GET /api/workstreams/tickets on boards of 1,000 and
// 10,000 tickets (5 entries each, one artifact per entry), against the same
// three SELECTs stepped with the raw SQLite API on the same file in the same
// run (every column of every row read as the list reads it, the id arrays
// built and bound as the list binds them). Median wall time of each and their
// ratio; the reply is read whole by a keep-alive client.
//
//   workstream_list_bench [--runs N]
//
// Builds its databases in a temporary folder and removes them.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "api/routes.h"
#include "app/app_state.h"
#include "config/config.h"
#include "events/events.h"
#include "http/http_server.h"
#include "http/service.h"
#include "main/allocator.h"
#include "runtime/runtime.h"
#include "store/index_db.h"
#include "store/main_db.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Trigger = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

int arg_int(int argc, char** argv, const char* name, int def) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == name) return std::atoi(argv[i + 1]);
  }
  return def;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

void exec(sqlite3* db, const std::string& sql) {
  check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, sql.c_str());
}

// A blocking keep-alive client; one request at a time.
class Client {
 public:
  explicit Client(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("connect");
      std::exit(1);
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { ::close(fd_); }

  // The length of a 200 reply's body (by content-length or chunks); exits on
  // anything else.
  std::size_t get(const std::string& target) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (::write(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      std::exit(1);
    }
    in_.clear();
    const std::size_t head_end = read_until([&] { return in_.find("\r\n\r\n"); });
    std::string head = in_.substr(0, head_end);
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (!in_.starts_with("HTTP/1.1 200 ")) fail(target);
    std::size_t at = head_end + 4;
    if (const auto cl = head.find("content-length: "); cl != std::string::npos) {
      const std::size_t length = std::strtoul(head.c_str() + cl + 16, nullptr, 10);
      read_until([&] { return in_.size() >= at + length ? at : std::string::npos; });
      return length;
    }
    if (head.find("transfer-encoding: chunked") == std::string::npos) fail(target);
    std::size_t body = 0;
    for (;;) {
      const std::size_t line_end = read_until([&] { return in_.find("\r\n", at); });
      const std::size_t size = std::strtoul(in_.c_str() + at, nullptr, 16);
      at = line_end + 2;
      read_until([&] { return in_.size() >= at + size + 2 ? at : std::string::npos; });
      at += size + 2;
      body += size;
      if (size == 0) return body;
    }
  }

 private:
  // Reads until `found()` gives a position; exits when the connection ends first.
  template <class Found>
  std::size_t read_until(Found found) {
    for (;;) {
      if (const std::size_t pos = found(); pos != std::string::npos) return pos;
      const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n <= 0) fail("(connection ended)");
      in_.append(buf_.data(), static_cast<std::size_t>(n));
    }
  }
  [[noreturn]] void fail(const std::string& target) {
    std::fprintf(stderr, "bad reply to %s:\n%s\n", target.c_str(), in_.substr(0, 400).c_str());
    std::exit(1);
  }

  std::vector<char> buf_ = std::vector<char>(1 << 20);
  int fd_;
  std::string in_;
};

// `tickets` tickets, 5 entries each (alternating user and agent, with bodies of
// a few hundred bytes), one artifact per entry; labels on every ticket, a lock
// on every fourth.
void fill_board(sqlite3* db, int tickets) {
  exec(db, "BEGIN IMMEDIATE");
  exec(db,
       "DELETE FROM workstream_artifact; DELETE FROM workstream_entry; "
       "DELETE FROM workstream_ticket;");
  exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
               std::to_string(tickets) +
               ") "
               "INSERT INTO workstream_ticket SELECT printf('1760000000%03d-%06x', i % 1000, i), "
               "'Ticket number ' || i || ': make the list fast', "
               "CASE i % 5 WHEN 0 THEN 'done' WHEN 1 THEN 'in_progress' ELSE 'open' END, 'inbox', "
               "'[\"perf\",\"board\",\"label-' || (i % 7) || '\"]', "
               "CASE WHEN i % 4 = 0 THEN 'agent-' || i END, "
               "CASE WHEN i % 4 = 0 THEN '2026-01-01T00:00:00Z' END, "
               "CASE WHEN i % 4 = 0 THEN '2026-01-01T00:15:00.5Z' END, "
               "i + 0.5, '2026-01-01T00:00:00.' || i || 'Z', '2026-01-02T00:00:00Z' FROM n;");
  exec(db,
       "WITH RECURSIVE k(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM k WHERE j < 5) "
       "INSERT INTO workstream_entry SELECT t.id || '-e' || j, t.id, "
       "CASE j % 2 WHEN 1 THEN 'user' ELSE 'agent' END, "
       "CASE j % 2 WHEN 0 THEN 'agent-7' END, "
       "CASE j WHEN 1 THEN 'issue' WHEN 5 THEN 'report' ELSE 'progress' END, "
       "'Entry ' || j || ' of ' || t.title || '. ' || "
       "'Progress so far: the list reads every ticket, then every entry, then every "
       "artifact, and groups them in memory. Next: measure it on a board of real size.', "
       "'2026-01-01T00:0' || j || ':00Z' FROM workstream_ticket t, k;");
  exec(db,
       "INSERT INTO workstream_artifact SELECT e.id || '-a', e.id, 'image', 'screenshot.png', "
       "'/workstream-files/' || e.id || '.png', 'image/png', 48213, e.created_at "
       "FROM workstream_entry e;");
  exec(db, "COMMIT");
}

// The JSON array of ids the list binds.
std::string id_array(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (const auto& id : ids) {
    if (out.size() > 1) out.push_back(',');
    out.push_back('"');
    out.append(id);
    out.push_back('"');
  }
  out.push_back(']');
  return out;
}

// Steps every row of `st`, reading each column in the type the list reads it
// in; column `id_col` is collected. Gives the bytes read.
std::size_t step_all(sqlite3_stmt* st, int id_col, std::vector<std::string>* ids) {
  std::size_t bytes = 0;
  const int n = sqlite3_column_count(st);
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int c = 0; c < n; ++c) {
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_TEXT: {
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
          const auto len = static_cast<std::size_t>(sqlite3_column_bytes(st, c));
          bytes += len;
          if (c == id_col && ids) ids->emplace_back(p, len);
          break;
        }
        case SQLITE_FLOAT:
          bytes += sqlite3_column_double(st, c) > 0;
          break;
        case SQLITE_INTEGER:
          bytes += static_cast<std::size_t>(sqlite3_column_int64(st, c) & 1);
          break;
        default:
          break;
      }
    }
  }
  return bytes;
}

// The list's three statements on the raw API.
std::size_t raw_list(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  std::vector<std::string> ticket_ids, entry_ids;
  check(sqlite3_prepare_v2(db, "SELECT * FROM workstream_ticket ORDER BY position ASC", -1, &st,
                           nullptr),
        db, "prepare tickets");
  std::size_t bytes = step_all(st, 0, &ticket_ids);
  sqlite3_finalize(st);

  check(sqlite3_prepare_v2(db,
                           "SELECT * FROM workstream_entry WHERE ticket_id IN "
                           "(SELECT value FROM json_each(?1)) ORDER BY ticket_id, created_at",
                           -1, &st, nullptr),
        db, "prepare entries");
  std::string ids = id_array(ticket_ids);
  sqlite3_bind_text(st, 1, ids.data(), static_cast<int>(ids.size()), SQLITE_STATIC);
  bytes += step_all(st, 0, &entry_ids);
  sqlite3_finalize(st);

  check(sqlite3_prepare_v2(db,
                           "SELECT * FROM workstream_artifact WHERE entry_id IN "
                           "(SELECT value FROM json_each(?1)) ORDER BY created_at",
                           -1, &st, nullptr),
        db, "prepare artifacts");
  ids = id_array(entry_ids);
  sqlite3_bind_text(st, 1, ids.data(), static_cast<int>(ids.size()), SQLITE_STATIC);
  bytes += step_all(st, -1, nullptr);
  sqlite3_finalize(st);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  // As the server sets it up, so that the reply's memory behaves as it would there.
  qm::main::bound_allocator_memory();
  const int runs = arg_int(argc, argv, "--runs", 11);

  char tmpl[] = "/tmp/qm-workstream-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir(tmpl);

  qm::Config c;
  c.native = true;
  c.code_root = dir / "code";
  c.db_path = dir / "data/veld-mark.db";
  c.index_db_path = dir / "data/index.db";
  c.remote_cache_root = dir / "data/remotes";
  c.artifacts_dir = dir / "data/artifacts";
  fs::create_directories(c.code_root);
  auto config = std::make_shared<const qm::Config>(c);

  qm::runtime::Runtime runtime(4);
  auto main_db = qm::db::open_main_db(config->main_db_settings());
  qm::db::IndexDb index_db(config->index_db_path,
                           qm::db::open_index_db(config->index_db_path, config->word_tokenizer),
                           config->word_tokenizer);
  auto [sender, first] = qm::events::channel();
  auto state = qm::app::AppState::create(std::move(main_db), std::move(index_db),
                                         "2026-01-01T00:00:00Z", config, std::move(sender));

  auto service =
      std::make_shared<qm::api::Service>(qm::api::router(state), std::vector<std::string>{});
  auto server = std::make_shared<qm::api::HttpServer>(service);
  tcp::acceptor acceptor(runtime.io());
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(ep.protocol());
  acceptor.bind(ep);
  acceptor.listen(128);
  const unsigned short port = acceptor.local_endpoint().port();
  auto trigger = std::make_shared<Trigger>(runtime.io(), 1);
  std::promise<void> served;
  asio::co_spawn(
      runtime.io(),
      [&server, &acceptor, trigger]() -> asio::awaitable<void> {
        auto wait = [](std::shared_ptr<Trigger> t) -> asio::awaitable<void> {
          co_await t->async_receive(asio::as_tuple(asio::use_awaitable));
        };
        auto shutdown = wait(trigger);
        co_await server->serve(acceptor, std::move(shutdown));
      },
      [&served](std::exception_ptr) { served.set_value(); });
  runtime.start();

  sqlite3* raw = nullptr;
  if (sqlite3_open(c.db_path.c_str(), &raw) != SQLITE_OK) return 1;
  sqlite3_busy_timeout(raw, 5000);

  Client client(port);
  for (const int tickets : {1000, 10000}) {
    fill_board(raw, tickets);
    // Warm both (page cache, statement paths) before timing.
    const std::size_t reply_bytes = client.get("/api/workstreams/tickets");
    raw_list(raw);
    std::vector<double> http, direct;
    for (int i = 0; i < runs; ++i) {
      auto start = Clock::now();
      client.get("/api/workstreams/tickets");
      http.push_back(ms(Clock::now() - start));
      start = Clock::now();
      raw_list(raw);
      direct.push_back(ms(Clock::now() - start));
    }
    const double h = median(http);
    const double d = median(direct);
    std::printf(
        "GET /api/workstreams/tickets, %d tickets, %d entries, %d artifacts, "
        "%.1f MB reply, %d runs:\n",
        tickets, tickets * 5, tickets * 5, static_cast<double>(reply_bytes) / 1e6, runs);
    std::printf("  list median %.1f ms, raw three SELECTs median %.1f ms, ratio %.2f", h, d, h / d);
    if (tickets == 10000) std::printf("  (target: ratio <= 3, list < 500 ms)");
    std::printf("\n");
  }

  sqlite3_close(raw);
  trigger->try_send(boost::system::error_code{});
  served.get_future().wait_for(std::chrono::seconds(10));
  runtime.stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

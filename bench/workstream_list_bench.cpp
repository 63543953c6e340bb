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
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "main/allocator.h"
#include "support/bench_args.h"
#include "support/bench_http.h"
#include "support/bench_server.h"

namespace {

using qm::bench::arg_int;
using qm::bench::median;
using qm::bench::ms;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

void exec(sqlite3* db, const std::string& sql) {
  check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, sql.c_str());
}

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

  qm::bench::BenchState bench("qm-workstream-bench");

  qm::bench::BenchServer server(bench.state(), 4);
  const unsigned short port = server.port();

  sqlite3* raw = nullptr;
  if (sqlite3_open(bench.config().db_path.c_str(), &raw) != SQLITE_OK) return 1;
  sqlite3_busy_timeout(raw, 5000);

  qm::testing::HttpConnection client(port, qm::bench::kBenchLimits);
  for (const int tickets : {1000, 10000}) {
    fill_board(raw, tickets);
    // Warm both (page cache, statement paths) before timing.
    const std::size_t reply_bytes =
        qm::bench::ok_body(client, "GET", "/api/workstreams/tickets").size();
    raw_list(raw);
    std::vector<double> http, direct;
    for (int i = 0; i < runs; ++i) {
      auto start = Clock::now();
      qm::bench::ok_body(client, "GET", "/api/workstreams/tickets");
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
  server.stop();
  return 0;
}

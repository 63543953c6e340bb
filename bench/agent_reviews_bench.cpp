// An agent's two bulk writes against the real router and HTTP frame on
// 127.0.0.1, with a statement trace on every pooled connection of the main
// database (installed by the pool's set-up hook) and a recorder of git calls:
//
//   respond  POST /reviews/{id}/respond with the largest batch a 2 MiB body
//            admits (minimal items, all on one comment), against the same
//            inserts run alone on one connection. Target p50 <= 1 s, detail
//            read included; one transaction.
//   submit   POST /reviews/submit of 500 comments spread over one 10,000-line
//            file at a commit view (cold: the blob not cached yet; warm), and
//            over 50 such files (cold), against `git show` of the files.
//            Targets p50 <= 300 ms (one file), cold <= 1.5 s (50 files); one
//            BEGIN and one COMMIT, each file read once.
//
//   agent_reviews_bench [--runs N]
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "config/config.h"
#include "events/events.h"
#include "sqlite/pool.h"
#include "store/index_db.h"
#include "store/main_db.h"
#include "store/settings.h"
#include "support/bench_args.h"
#include "support/bench_http.h"
#include "support/bench_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using qm::bench::ms;

// Running totals, atomic because pooled connections may run statements on several server threads
// at once. They are not reset between measurements; a reader takes the value before and after and
// uses the difference.
struct Trace {
  std::atomic<int> begins{0};
  std::atomic<int> commits{0};
  std::atomic<int> inserts{0};
};

// SQLite calls this as a traced statement starts; for SQLITE_TRACE_STMT the last argument is the
// SQL text. BEGIN is matched as a prefix so that "BEGIN IMMEDIATE" counts too, while COMMIT must
// match exactly.
int note(unsigned, void* trace, void*, void* sql) {
  auto* t = static_cast<Trace*>(trace);
  const std::string_view text(static_cast<const char*>(sql));
  if (text.starts_with("BEGIN")) ++t->begins;
  if (text == "COMMIT") ++t->commits;
  if (text.starts_with("INSERT")) ++t->inserts;
  return 0;
}

// Throws on a non-zero exit status, so a failed git command ends the bench instead of leaving a
// figure for work that was not done.
void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A state over fresh databases in `dir`, its pool tracing every statement.
std::shared_ptr<qm::state::AppState> traced_state(const fs::path& dir, Trace& trace) {
  qm::Config c;
  c.native = true;
  c.code_root = dir / "code";
  c.db_path = dir / "data/veld-mark.db";
  c.index_db_path = dir / "data/index.db";
  c.remote_cache_root = dir / "data/remotes";
  c.artifacts_dir = dir / "data/artifacts";
  c.index_enabled = false;
  fs::create_directories(c.code_root);
  auto config = std::make_shared<const qm::Config>(c);
  // The schema has to be in place before the pool opens connections on the file.
  qm::store::upgrade_main_db(config->main_db_settings());
  // The hook keeps a reference to the trace, and SQLite keeps its address, so the trace must
  // outlive the pool and its connections.
  auto pool = std::make_shared<qm::sqlite::Pool>(c.db_path, [&trace](qm::sqlite::Connection& conn) {
    qm::store::main_conn_settings(conn);
    sqlite3_trace_v2(conn.handle(), SQLITE_TRACE_STMT, &note, &trace);
  });
  qm::store::IndexDb index_db(
      c.index_db_path, qm::store::open_index_db(c.index_db_path, c.word_tokenizer), c.word_tokenizer);
  auto [sender, first] = qm::events::channel();
  return qm::state::AppState::create(qm::store::MainDb{c.db_path, pool}, std::move(index_db),
                                   "2026-01-01T00:00:00Z", config, std::move(sender));
}

// Times each call of run(i) and returns the median in milliseconds. The index lets a run choose
// its own input, so that one run does not repeat the work of another where that would matter.
template <class Run>
double p50(int runs, Run run) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    run(i);
    times.push_back(ms(Clock::now() - start));
  }
  return qm::bench::median(times);
}

json ok(qm::testing::HttpConnection& client, const std::string& method, const std::string& target,
        const std::optional<std::string>& body) {
  return json::parse(qm::bench::ok_body(client, method, target, body));
}

// 10,000 lines of about 60 bytes each.
std::string long_file(int seed) {
  // The seed appears in each line, so files with different seeds have different contents and
  // therefore different git blobs.
  std::string out;
  for (int i = 1; i <= 10000; ++i) {
    out += "    if (entry_" + std::to_string(seed) + "->size > limit) { return fail(" +
           std::to_string(i) + "); }\n";
  }
  return out;
}

}  // namespace

// Builds a repository of three commits, serves it in this process, and times the respond part and
// then the submit part. Both work on the same database, and the second uses the repository state
// to read the blob cache's counters. With --respond-only the submit part is skipped, though the
// commits are still made.
int run(int argc, char** argv) {
  const int runs = qm::bench::arg_int(argc, argv, "--runs", 7);
  const bool respond_only = qm::bench::has_flag(argc, argv, "--respond-only");
  // mkdtemp replaces the X's in place, so the template must be a writable string.
  std::string tmpl = "/tmp/qm-agent-reviews-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path root = tmpl;
  // Declared outside the block so that it is destroyed after the state and server whose
  // connections write to it.
  Trace trace;
  {
    auto state = traced_state(root, trace);
    qm::bench::BenchServer server(state, 4);
    const fs::path checkout = root / "code/demo";
    fs::create_directories(checkout);
    // The identity is given on the command line so that commits work without any git
    // configuration. The trailing space lets callers append the subcommand directly.
    const std::string git = "git -c user.name=b -c user.email=b@b -C '" + checkout.string() + "' ";
    auto write = [&](const std::string& name, const std::string& text) {
      std::FILE* out = std::fopen((checkout / name).c_str(), "w");
      std::fwrite(text.data(), 1, text.size(), out);
      std::fclose(out);
    };
    auto rev_parse = [&] {
      std::FILE* p = ::popen((git + "rev-parse HEAD").c_str(), "r");
      char buf[64] = {};
      const bool read = std::fgets(buf, sizeof buf, p) != nullptr;
      ::pclose(p);
      if (!read) throw std::runtime_error("rev-parse failed");
      // Keeps the 40 hex digits of a SHA-1 commit id and drops the newline that git prints after
      // them.
      return std::string(buf, 40);
    };
    // Commits whose files all differ, so each is read from git once (cold).
    constexpr int kColdRuns = 3;
    std::vector<std::string> commits;
    sh(git + "init -q -b main");
    for (int k = 0; k < kColdRuns; ++k) {
      // Seeds 1000 to 1002 go to single.c, and k * 100 + f gives at most 249 for the others, so no
      // two files share a blob, within a commit or across commits.
      write("single.c", long_file(1000 + k));
      for (int f = 0; f < 50; ++f) write("f" + std::to_string(f) + ".c", long_file(k * 100 + f));
      sh(git + "add -A && " + git + "commit -qm c" + std::to_string(k));
      commits.push_back(rev_parse());
    }
    qm::testing::HttpConnection client(server.port(), qm::bench::kBenchLimits);
    ok(client, "POST", "/api/repos", R"({"rel_path":"demo"})");

    // respond: one comment per run on a view of its own, so each run's detail
    // holds exactly its batch.
    {
      std::size_t items = 0;
      std::string body;
      // All payloads are built before the clock starts, so the timed part is the POST alone.
      std::vector<std::pair<std::string, std::string>> targets;  // review, body
      for (int i = 0; i < runs; ++i) {
        const json comment =
            ok(client, "POST", "/api/r/demo/comments",
               json({{"view", {{"kind", "branch"}, {"key", "v" + std::to_string(i)}}},
                     {"file", "a.c"},
                     {"side", "file"},
                     {"body", "b"}})
                   .dump());
        const std::string cid = comment.at("id");
        const std::string review =
            ok(client, "GET", "/api/r/demo/active-review?kind=branch&key=v" + std::to_string(i),
               std::nullopt)
                .at("review_id");
        const std::string item = R"({"comment_id":")" + cid + R"(","body":""})";
        const std::size_t room = 2097152 - std::string(R"({"responses":[]})").size();
        // Each item needs its own size plus a comma, except the last, which has none; hence the +
        // 1 on both sides. The wrapper takes 16 bytes, leaving 2097136. With a 36-character
        // comment id an item is 63 bytes, so 2097137 / 64 gives 32767 items and a body of 2097103
        // bytes, within the limit, where one more item would pass it.
        items = (room + 1) / (item.size() + 1);
        body = R"({"responses":[)";
        for (std::size_t k = 0; k < items; ++k) {
          if (k) body += ',';
          body += item;
        }
        body += "]}";
        targets.emplace_back(review, body);
      }
      // Read after the comments are created, so their transactions stay out of the per-request
      // figures.
      const int begins = trace.begins;
      const int commit_count = trace.commits;
      std::size_t bytes = 0;
      const double http = p50(runs, [&](int i) {
        const auto& [review_id, payload] = targets[static_cast<std::size_t>(i)];
        bytes = qm::bench::ok_body(client, "POST", "/api/r/demo/reviews/" + review_id + "/respond",
                                   payload)
                    .size();
      });
      // The same inserts alone, on a connection of this process.
      auto conn = qm::sqlite::Connection::open(root / "data/veld-mark.db");
      // This connection gets the same settings as the pooled ones but not the trace hook, so its
      // BEGIN and COMMIT do not enter the counts printed below.
      qm::store::main_conn_settings(conn);
      // The comment id was local to the set-up loop, so it is read back from the first payload.
      // All the rows inserted here hang on that one comment.
      const std::string cid = json::parse(targets[0].second).at("responses")[0].at("comment_id");
      const double alone = p50(runs, [&](int i) {
        // Takes the write lock at once and puts the whole batch in one transaction, so the
        // baseline pays for one commit per run, not one per row.
        conn.exec("BEGIN IMMEDIATE");
        auto st = conn.prepare(
            "INSERT INTO review_message (id, comment_id, author, body, commit_sha, created_at)"
            " VALUES (?1, ?2, 'agent', '', NULL, '2026-01-01T00:00:00Z')");
        for (std::size_t k = 0; k < items; ++k) {
          // SQLite refuses new bindings on a statement that has been stepped and not reset.
          st.reset();
          // The run number and the item number together keep ids distinct across runs, as in
          // "alone-2-17".
          st.bind_all("alone-" + std::to_string(i) + "-" + std::to_string(k), cid);
          st.run();
        }
        conn.exec("COMMIT");
      });
      std::printf("respond: %zu items in a %zu-byte body, %.1f MB reply, %d runs\n", items,
                  targets[0].second.size(), static_cast<double>(bytes) / 1e6, runs);
      std::printf("  POST respond   p50 %8.1f ms  (target p50 <= 1000 ms)\n", http);
      std::printf("  inserts alone  p50 %8.1f ms\n", alone);
      std::printf("  BEGINs per request %.1f, COMMITs per request %.1f\n",
                  static_cast<double>(trace.begins - begins) / runs,
                  static_cast<double>(trace.commits - commit_count) / runs);
    }

    if (!respond_only) {
      // submit: 500 comments, 20 lines apart, on single.c or spread over f0..f49.
      auto submission = [&](const std::string& commit, int files, int variant) {
        json comments = json::array();
        for (int k = 0; k < 500; ++k) {
          comments.push_back({{"file", files == 1 ? std::string("single.c")
                                                  : "f" + std::to_string(k % files) + ".c"},
                              {"line", (k * 20 + variant) % 10000 + 1},
                              {"body", "This check runs after the allocation; move it before."}});
        }
        return json({{"view", {{"kind", "commit"}, {"key", commit}}},
                     {"author", "bench-agent"},
                     {"comments", comments}})
            .dump();
      };
      // The server runs in this process, so the bench can read the cache counters of the very
      // repository object that answers the requests.
      auto repo = state->repos.get("demo").value();
      struct Figures {
        double p50 = 0;
        double begins = 0, commits = 0, misses = 0;
        std::size_t bytes = 0;
      };
      // A cold run i uses commits[i], whose files no earlier run of the same kind has asked for,
      // so run_count must not exceed kColdRuns. A warm run stays on commits[0]. The counters are
      // differences divided by the number of runs, while bytes keeps the size of the last reply.
      auto measure = [&](int files, int run_count, bool cold) {
        Figures f;
        const int begins = trace.begins;
        const int commit_count = trace.commits;
        const auto misses = repo->blob_cache.stats().misses;
        f.p50 = p50(run_count, [&](int i) {
          const std::string& at = commits[cold ? static_cast<std::size_t>(i) : 0];
          f.bytes = qm::bench::ok_body(client, "POST", "/api/r/demo/reviews/submit",
                                       submission(at, files, i))
                        .size();
        });
        f.begins = static_cast<double>(trace.begins - begins) / run_count;
        f.commits = static_cast<double>(trace.commits - commit_count) / run_count;
        f.misses = static_cast<double>(repo->blob_cache.stats().misses - misses) / run_count;
        return f;
      };
      const Figures cold1 = measure(1, kColdRuns, true);
      // Must follow the cold pass, whose first run has already had the server read single.c at
      // commits[0]. The 50-file pass can come last because it uses only the f files, which neither
      // single-file pass touches.
      const Figures warm1 = measure(1, runs, false);
      const Figures cold50 = measure(50, kColdRuns, true);
      auto conn = qm::sqlite::Connection::open(root / "data/veld-mark.db");
      // Integer mean of the stored context. The author filter picks the submitted comments and
      // leaves out those made for the respond part; with no rows the sum is NULL and the figure
      // falls back to 0.
      const std::int64_t ctx_bytes =
          conn.query_int64(
                  "SELECT SUM(length(anchor_ctx)) / COUNT(*) FROM comment WHERE author ="
                  " 'bench-agent'")
              .value_or(0);
      const std::string c0 = commits[0];
      const double git_one =
          p50(runs, [&](int) { sh(git + "show " + c0 + ":single.c > /dev/null"); });
      // One git process shows all 50 files, so this baseline pays for process start-up once, not
      // 50 times.
      const double git_fifty = p50(runs, [&](int) {
        std::string cmd = git + "show";
        for (int f = 0; f < 50; ++f) cmd += " " + c0 + ":f" + std::to_string(f) + ".c";
        sh(cmd + " > /dev/null");
      });
      auto line = [](const char* what, const Figures& f, const char* target) {
        std::printf(
            "  %-16s p50 %7.1f ms  (target %s), %.2f MB reply, per request: %.1f BEGIN,"
            " %.1f COMMIT, %.1f blob reads\n",
            what, f.p50, target, static_cast<double>(f.bytes) / 1e6, f.begins, f.commits, f.misses);
      };
      std::printf("submit: 500 comments on 10,000-line files at a commit view\n");
      line("one file, cold", cold1, "<= 300 ms");
      line("one file, warm", warm1, "<= 300 ms");
      line("50 files, cold", cold50, "<= 1500 ms");
      std::printf("  stored anchor_ctx %lld bytes per comment\n",
                  static_cast<long long>(ctx_bytes));
      std::printf("  git show of the file p50 %7.1f ms; of the 50 files p50 %7.1f ms\n", git_one,
                  git_fifty);
    }
    // Stopped while the state is still alive; the block's end then releases both before the folder
    // with their databases is removed.
    server.stop();
  }
  std::error_code ec;
  // The error_code overload does not throw on a file system error, so a failed clean-up does not
  // turn a finished run into a failure.
  fs::remove_all(root, ec);
  return 0;
}

// Failures in the helpers arrive here as exceptions and become one line on stderr and exit status
// 1.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "agent_reviews_bench: %s\n", e.what());
    return 1;
  }
}

// GET /api/r/{slug}/reviews over 10,000 reviews holding 100,000 comments (each
// with a 31-entry context, 10 per review) and 50,000 replies, and GET
// /api/r/{slug}/reviews/{id} of one review of 500 comments, against the real
// server binary on 127.0.0.1. Median and p90 wall time over a keep-alive
// connection, and beside each the statements alone (the request's job, in this
// process on the same file). Targets: list p50 <= 500 ms, detail p50 <= 100 ms.
//
//   reviews_list_bench [--runs N] [--reviews N]
//
// Works in a temporary folder and removes it.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/view.h"
#include "sqlite/connection.h"
#include "sqlite/transaction.h"
#include "store/comments.h"
#include "store/reviews.h"
#include "store/settings.h"
#include "support/bench_args.h"
#include "support/bench_http.h"
#include "support/server_child.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qm::bench::ms;

// A context as the server builds it for a submitted comment: 31 entries with
// their keys in byte order, each line about 60 bytes of code.
std::string wide_context(int seed) {
  std::string out = "[";
  for (int i = 0; i < 31; ++i) {
    if (i) out += ',';
    const std::string n = std::to_string(seed % 900 + i + 1);
    out += R"({"kind":"ctx","new_line":)" + n + R"(,"old_line":)" + n +
           R"(,"text":"    if (entry->size > limit) { return fail(\"entry )" + n +
           R"( too large\"); }"})";
  }
  out += "]";
  return out;
}

// `per_review` comments in each of `reviews` reviews, and `replies_per_review`
// replies spread over each review's comments. Gives the reviews' ids.
std::vector<std::string> fill(qm::sqlite::Connection& conn, std::int64_t repo_id, int reviews,
                              int per_review, int replies_per_review) {
  qm::sqlite::Transaction tx(conn);
  std::vector<std::string> ids;
  auto link = conn.prepare("INSERT INTO review_comment (review_id, comment_id) VALUES (?1, ?2)");
  auto reply = conn.prepare(
      "INSERT INTO review_message (id, comment_id, author, body, commit_sha, created_at)\n"
      "VALUES (?1, ?2, 'agent', 'Moved the check before the allocation.', NULL, ?3)");
  int seq = 0;
  for (int r = 0; r < reviews; ++r) {
    const qm::View view{"feature-" + std::to_string(r), std::nullopt, qm::ViewKind::Branch};
    const std::string day = "2026-01-" + std::to_string(10 + r % 18) + "T00:00:00Z";
    const std::string id = qm::store::insert_review(conn, repo_id, view, day);
    ids.push_back(id);
    std::vector<std::string> comment_ids;
    for (int i = 0; i < per_review; ++i, ++seq) {
      qm::store::NewComment c;
      c.view = view;
      c.file = "src/file_" + std::to_string(i % 40) + ".c";
      c.side = "new";
      c.line = i % 900 + 16;
      c.body = "This check runs after the allocation; move it before, or the error path leaks.";
      c.anchor_text = "    if (entry->size > limit) {";
      c.anchor_ctx = wide_context(seq);
      const std::string stored = qm::store::insert_comment(conn, repo_id, c, std::nullopt, day);
      link.reset();
      link.bind_all(id, stored);
      link.run();
      comment_ids.push_back(stored);
    }
    for (int m = 0; m < replies_per_review; ++m) {
      reply.reset();
      reply.bind_all(id + "-" + std::to_string(m),
                     comment_ids[static_cast<std::size_t>(m) % comment_ids.size()],
                     "2026-02-" + std::to_string(10 + (r + m) % 18) + "T00:00:00Z");
      reply.run();
    }
  }
  tx.commit();
  return ids;
}

struct Figures {
  double p50;
  double p90;
};

template <class Run>
Figures measure(int runs, Run run) {
  run();  // warm
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    run();
    times.push_back(ms(Clock::now() - start));
  }
  return {qm::bench::median(times), qm::bench::percentile(times, 0.9)};
}

}  // namespace

int run(int argc, char** argv) {
  const int runs = qm::bench::arg_int(argc, argv, "--runs", 11);
  const int reviews = qm::bench::arg_int(argc, argv, "--reviews", 10000);

  std::string tmpl = "/tmp/qm-reviews-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path root = tmpl;
  {
    qm::bench::ServerProcess server(root);
    const fs::path checkout = root / "code/demo";
    const std::string git = "git -c user.name=b -c user.email=b@b -C '" + checkout.string() + "' ";
    fs::create_directories(checkout);
    if (std::system((git + "init -q -b main && echo x > '" + checkout.string() + "/a.c' && " + git +
                     "add -A && " + git + "commit -qm first")
                        .c_str()) != 0) {
      return 1;
    }
    qm::testing::HttpConnection client(server.port(), qm::bench::kBenchLimits);
    if (client.request("POST", "/api/repos", R"({"rel_path":"demo"})").status != 200) {
      std::fprintf(stderr, "adding the repository failed\n");
      return 1;
    }
    auto conn = qm::sqlite::Connection::open(root / "data/veld-mark.db");
    qm::store::main_conn_settings(conn);
    const std::int64_t repo_id =
        conn.query_int64("SELECT id FROM repo WHERE slug = 'demo'").value();

    fill(conn, repo_id, reviews, 10, 5);
    std::size_t bytes = 0;
    const Figures list = measure(runs, [&] {
      const auto reply = client.request("GET", "/api/r/demo/reviews");
      if (reply.status != 200) throw std::runtime_error("list not 200");
      bytes = reply.body.size();
    });
    const Figures list_alone = measure(runs, [&] { qm::store::list_repo_reviews(conn, repo_id); });
    std::printf("%d reviews, %d comments, %d replies, %.1f MB reply, %d runs:\n", reviews,
                reviews * 10, reviews * 5, static_cast<double>(bytes) / 1e6, runs);
    std::printf("  GET list      p50 %7.1f ms  p90 %7.1f ms  (target p50 <= 500 ms)\n", list.p50,
                list.p90);
    std::printf("  statement alone  p50 %7.1f ms\n", list_alone.p50);
    // The setting proposed for the main pool when the target is missed: the
    // unresolved count reads every wide comment row, and mapped pages spare
    // the copies into SQLite's page cache.
    conn.exec("PRAGMA mmap_size = 1073741824");
    const Figures list_mapped = measure(runs, [&] { qm::store::list_repo_reviews(conn, repo_id); });
    std::printf("  statement alone, mmap_size 1 GiB  p50 %7.1f ms\n", list_mapped.p50);
    conn.exec("PRAGMA mmap_size = 0");

    const std::string big = fill(conn, repo_id, 1, 500, 250).front();
    const std::string target = "/api/r/demo/reviews/" + big;
    const Figures detail = measure(runs, [&] {
      const auto reply = client.request("GET", target);
      if (reply.status != 200) throw std::runtime_error("detail not 200");
    });
    const Figures detail_alone = measure(runs, [&] { qm::store::load_review_detail(conn, big); });
    std::printf(
        "  GET detail of 500 comments  p50 %7.1f ms  p90 %7.1f ms  (target p50 <= 100 ms)\n",
        detail.p50, detail.p90);
    std::printf("  loading alone  p50 %7.1f ms\n", detail_alone.p50);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "reviews_list_bench: %s\n", e.what());
    return 1;
  }
}

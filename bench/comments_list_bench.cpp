// GET /api/r/{slug}/comments of one view holding 5,000 comments, against the
// real server binary on 127.0.0.1: with a 31-line context on every comment
// (about 21 MB of reply) and with empty contexts, without Accept-Encoding, and
// the wide case again with "accept-encoding: br". Median and p90 wall time of
// each, the reply read whole by a keep-alive client; beside them the list's
// statement and writing alone (the request's job, in this process on the same
// file). Targets: wide p50 <= 300 ms, empty p50 <= 60 ms.
//
//   comments_list_bench [--runs N] [--comments N]
//
// Works in a temporary folder and removes it.
#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "api/comments/comments.h"
#include "sqlite/connection.h"
#include "sqlite/transaction.h"
#include "store/comments.h"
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

void fill(qm::sqlite::Connection& conn, std::int64_t repo_id, int count, bool wide) {
  qm::sqlite::Transaction tx(conn);
  conn.exec("DELETE FROM comment");
  for (int i = 0; i < count; ++i) {
    qm::store::NewComment c;
    c.view = qm::View{"main", std::nullopt, qm::ViewKind::Branch};
    c.file = "src/file_" + std::to_string(i % 40) + ".c";
    c.side = "new";
    c.line = i % 900 + 16;
    c.body = "This check runs after the allocation; move it before, or the error path leaks.";
    c.anchor_text = "    if (entry->size > limit) {";
    c.anchor_ctx = wide ? wide_context(i) : "[]";
    qm::store::insert_comment(conn, repo_id, c, std::nullopt,
                              "2026-01-01T00:00:" + std::to_string(10 + i % 50) + "Z");
  }
  tx.commit();
}

// One keep-alive connection (the tests' client's) whose replies are read
// whole into a buffer it keeps, not parsed, so that the figures hold the server
// and the transport, not the client's own allocations. Gives the bytes of the
// body on the wire (with their chunk framing when the reply is chunked, as
// compressed ones are).
class DrainClient {
 public:
  explicit DrainClient(std::uint16_t port) : client_(port, qm::bench::kBenchLimits) {}
  std::size_t get(const std::string& target, const std::string& headers = {}) {
    client_.send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n");
    std::size_t have = 0;
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    bool chunked = false;
    for (;;) {
      if (buf_.size() < have + (1 << 20)) buf_.resize(have + (1 << 20));
      const ssize_t n = ::recv(client_.fd(), buf_.data() + have, buf_.size() - have, 0);
      if (n <= 0) throw std::runtime_error("connection ended");
      have += static_cast<std::size_t>(n);
      if (head_end == std::string::npos) {
        const std::string_view seen(buf_.data(), have);
        head_end = seen.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        if (!seen.starts_with("HTTP/1.1 200 ")) throw std::runtime_error("not 200");
        std::string head(seen.substr(0, head_end));
        for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const auto cl = head.find("content-length: ");
        chunked = cl == std::string::npos;
        if (!chunked) length = std::strtoul(head.c_str() + cl + 16, nullptr, 10);
        head_end += 4;
      }
      if (chunked) {
        if (std::string_view(buf_.data(), have).ends_with("\r\n0\r\n\r\n")) return have - head_end;
      } else if (have >= head_end + length) {
        return length;
      }
    }
  }

 private:
  qm::testing::HttpConnection client_;
  std::vector<char> buf_;
};

struct Figures {
  double p50;
  double p90;
  std::size_t bytes;
};

template <class Run>
Figures measure(int runs, Run run) {
  const std::size_t bytes = run();  // warm
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    run();
    times.push_back(ms(Clock::now() - start));
  }
  return {qm::bench::median(times), qm::bench::percentile(times, 0.9), bytes};
}

}  // namespace

int run(int argc, char** argv) {
  const int runs = qm::bench::arg_int(argc, argv, "--runs", 21);
  const int count = qm::bench::arg_int(argc, argv, "--comments", 5000);

  std::string tmpl = "/tmp/qm-comments-bench-XXXXXX";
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
    qm::testing::HttpConnection setup(server.port(), qm::bench::kBenchLimits);
    if (setup.request("POST", "/api/repos", R"({"rel_path":"demo"})").status != 200) {
      std::fprintf(stderr, "adding the repository failed\n");
      return 1;
    }
    auto conn = qm::sqlite::Connection::open(root / "data/veld-mark.db");
    qm::store::main_conn_settings(conn);
    const std::int64_t repo_id =
        conn.query_int64("SELECT id FROM repo WHERE slug = 'demo'").value();

    DrainClient client(server.port());
    const std::string target = "/api/r/demo/comments?kind=branch&key=main";
    qm::api::comment_handlers::CommentListQuery query{"branch", "main"};

    for (const bool wide : {true, false}) {
      fill(conn, repo_id, count, wide);
      const Figures job = measure(
          runs, [&] {
            std::size_t bytes = 0;
            for (const auto& piece :
                 qm::api::comment_handlers::comment_list_json(conn, repo_id, query)) {
              bytes += piece.size();
            }
            return bytes;
          });
      const Figures plain = measure(runs, [&] { return client.get(target); });
      std::printf("%d comments, %s contexts, %.1f MB reply, %d runs:\n", count,
                  wide ? "31-line" : "empty", static_cast<double>(plain.bytes) / 1e6, runs);
      std::printf("  GET, identity   p50 %7.1f ms  p90 %7.1f ms  (target p50 <= %d ms)\n",
                  plain.p50, plain.p90, wide ? 300 : 60);
      if (wide) {
        const Figures br =
            measure(runs, [&] { return client.get(target, "accept-encoding: br\r\n"); });
        std::printf("  GET, brotli     p50 %7.1f ms  p90 %7.1f ms  %.2f MB on the wire\n", br.p50,
                    br.p90, static_cast<double>(br.bytes) / 1e6);
      }
      std::printf("  statement and writing alone  p50 %7.1f ms\n", job.p50);
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "comments_list_bench: %s\n", e.what());
    return 1;
  }
}

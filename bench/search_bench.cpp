// The code search (GET /api/r/{slug}/search) of the real server on a large
// tree, fully indexed and warm, against what a user would run instead:
// "git grep -n -I -F -i" (and "rg -n -F -i" when ripgrep is installed).
//
//   search_bench ROOT|- [--runs N] [--rare WORD] [--folder PREFIX] [--tree-only]
//
// "-" for ROOT measures the synthetic C tree of support/c_tree.h (the size of
// git's own repository).
//
// ROOT is a git checkout (cloned with shared objects) or a plain unpacked tree
// (copied, its top-level .gitignore dropped, committed once); the tree meant is
// Debian's linux-source-6.1. Reported: the time from adding the repository to
// first_scan_done with every file indexed (the index budget raised), the size
// of index.db, then p50 and p99 of N HTTP runs (default 50) for
//   - a rare identifier (WORD, else one picked from the tree: a long
//     identifier of a .c file that git grep finds in 1 to 5 files);
//   - "return";
//   - a two-character query ("rq");
//   - the rare identifier with path=PREFIX (default "drivers/");
//   - the tree view of HEAD, for the rare identifier and for "strbuf_addf"
//     (a few runs: it reads every file through git), against "git grep <sha>"
//     with the same options; goal: at most 2x (the only rows with --tree-only);
// each with its reference runs (fewer of them) and the ratios; targets: rare
// p50 >= 10x faster than git grep, p99 >= 5x; "return" p50 no slower.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/bench_args.h"
#include "support/bench_http.h"
#include "support/c_tree.h"
#include "support/indexed_repo.h"
#include "support/server_child.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using qm::bench::capture;
using qm::bench::run;
using qm::bench::shell_quote;
using Clock = std::chrono::steady_clock;

constexpr const char* kGit = "GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git";

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Figures {
  double p50 = 0, p99 = 0;
};
Figures timed(int runs, const std::function<void()>& work) {
  work();  // warm
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    t.push_back(ms_since(start));
  }
  return {qm::bench::percentile(t, 0.5), qm::bench::percentile(t, 0.99)};
}

void make_checkout(const fs::path& tree, const fs::path& dest) {
  if (fs::exists(tree / ".git")) {
    run(std::string(kGit) + " clone -q --shared " + shell_quote(tree.string()) + " " +
        shell_quote(dest.string()));
    return;
  }
  run("cp -a " + shell_quote(tree.string()) + " " + shell_quote(dest.string()));
  const std::string git = "cd " + shell_quote(dest.string()) + " && " + kGit;
  // Debian's packaging ignores every top-level entry; nothing would be listed.
  run("rm -f " + shell_quote((dest / ".gitignore").string()));
  run(git + " init -q -b main && " + git + " add -A && " + git +
      " -c user.name=b -c user.email=b@b commit -q -m tree");
}

// A long identifier of some .c file that git grep finds in 1 to 5 files.
std::string pick_rare(const fs::path& repo) {
  const std::string q = shell_quote(repo.string());
  std::istringstream files(capture("cd " + q + " && " + kGit + " ls-files '*.c' | awk 'NR%97==1'"));
  const std::regex ident("[A-Za-z_][A-Za-z0-9_]{17,}");
  for (std::string f; std::getline(files, f);) {
    const std::string text = capture("head -c 20000 " + shell_quote((repo / f).string()));
    for (std::sregex_iterator it(text.begin(), text.end(), ident), end; it != end; ++it) {
      const std::string word = it->str();
      const std::string count = capture("cd " + q + " && " + kGit + " grep -l -I -F -i -e " +
                                        shell_quote(word) + " | wc -l");
      const int n = std::atoi(count.c_str());
      if (n >= 1 && n <= 5) return word;
    }
  }
  throw std::runtime_error("no rare identifier found; name one with --rare");
}

std::string arg_text(int argc, char** argv, const char* name, const std::string& def) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == name) return argv[i + 1];
  }
  return def;
}

std::string url_encode(const std::string& text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (argv[1][0] == '-' && argv[1][1] != '\0')) {
    std::fprintf(stderr,
                 "usage: search_bench ROOT|- [--runs N] [--rare WORD] [--folder PREFIX] "
                 "[--tree-only]\n");
    return 2;
  }
  const bool synthetic = std::string(argv[1]) == "-";
  const bool tree_only = qm::bench::has_flag(argc, argv, "--tree-only");
  const int runs = qm::bench::arg_int(argc, argv, "--runs", 50);
  const int ref_runs = std::max(5, runs / 5);
  const std::string folder = arg_text(argc, argv, "--folder", "drivers/");
  const fs::path root =
      fs::temp_directory_path() / ("qm-search-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "code");
  const fs::path repo = root / "code/tree";
  if (synthetic) {
    qm::bench::make_c_tree(repo);
  } else {
    make_checkout(fs::absolute(argv[1]), repo);
  }
  const std::string quoted = shell_quote(repo.string());
  const std::string files = capture("cd " + quoted + " && " + kGit + " ls-files | wc -l");
  const std::string rare = arg_text(argc, argv, "--rare", "");
  const std::string word = rare.empty() ? pick_rare(repo) : rare;
  const std::string head = capture("cd " + quoted + " && " + kGit + " rev-parse HEAD");
  const std::string head_id = head.substr(0, head.find('\n'));
  const bool have_rg = std::system("command -v rg >/dev/null 2>&1") == 0;
  fmt::print("tree: {} files; rare identifier: {}\n", std::atoi(files.c_str()), word);
  std::fflush(stdout);

  {
    qm::bench::ServerProcess server(
        root, {{"VELDMARK_INDEX_ENABLED", "true"}, {"VELDMARK_INDEX_BUDGET_MIB", "1000000"}});
    qm::testing::HttpConnection client(server.port(), qm::bench::kBenchLimits);
    const auto start = Clock::now();
    qm::bench::add_and_wait_indexed(client, "tree", std::chrono::milliseconds(20));
    const double first_scan = ms_since(start);
    std::error_code ec;
    const auto db_bytes = fs::file_size(root / "data/index.db", ec);
    fmt::print("add to first_scan_done, every file indexed: {:.1f} s; index.db {:.1f} MiB\n",
               first_scan / 1000.0, static_cast<double>(db_bytes) / 1048576.0);
    std::fflush(stdout);

    struct Row {
      std::string name, target, git, rg;
      int runs;
      bool target_rare, target_common;
      bool tree_view = false;
    };
    const std::string grep = "cd " + quoted + " && " + kGit + " grep -n -I -F -i -e ";
    const std::string rg = "cd " + quoted + " && rg -n -F -i -e ";
    const std::vector<Row> rows = {
        {"rare identifier", "q=" + url_encode(word), grep + shell_quote(word),
         rg + shell_quote(word), runs, true, false},
        {"\"return\"", "q=return", grep + "return", rg + "return", runs, false, true},
        {"two characters \"rq\"", "q=rq", grep + "rq", rg + "rq", runs, false, false},
        {"rare, path=" + folder, "q=" + url_encode(word) + "&path=" + url_encode(folder),
         grep + shell_quote(word) + " -- " + shell_quote(folder),
         rg + shell_quote(word) + " " + shell_quote(folder), runs, true, false},
        {"rare, tree view of HEAD", "q=" + url_encode(word) + "&kind=tree&key=" + head_id,
         grep + shell_quote(word) + " " + head_id, "", 5, false, false, true},
        {"strbuf_addf, tree view of HEAD", "q=strbuf_addf&kind=tree&key=" + head_id,
         grep + "strbuf_addf " + head_id, "", 5, false, false, true},
        {"strbuf_addf with case, tree view of HEAD",
         "q=strbuf_addf&case=true&kind=tree&key=" + head_id,
         "cd " + quoted + " && " + kGit + " grep -n -I -F -e strbuf_addf " + head_id, "", 5,
         false, false, true},
    };
    for (const Row& row : rows) {
      if (tree_only && !row.tree_view) continue;
      std::size_t bytes = 0;
      const auto probe = client.request("GET", "/api/r/tree/search?" + row.target);
      if (probe.status != 200) {
        fmt::print("{}: not measured, the search answered {} {}\n", row.name, probe.status,
                   probe.body);
        std::fflush(stdout);
        continue;
      }
      if (row.tree_view) {
        // Alternated, best of each: the machine is shared.
        std::vector<double> ours, git;
        std::size_t files_found = 0;
        for (int i = 0; i < row.runs; ++i) {
          const auto t0 = Clock::now();
          const auto reply = client.request("GET", "/api/r/tree/search?" + row.target);
          ours.push_back(ms_since(t0));
          if (reply.status != 200) throw std::runtime_error(row.target + ": " + reply.body);
          files_found = nlohmann::json::parse(reply.body)["file_count"];
          const auto t1 = Clock::now();
          capture(row.git + " >/dev/null");
          git.push_back(ms_since(t1));
        }
        const double best_ours = *std::min_element(ours.begin(), ours.end());
        const double best_git = *std::min_element(git.begin(), git.end());
        fmt::print("{}: search best {:.1f} ms ({} files); git grep <sha> best {:.1f} ms -> "
                   "{:.2f}x (goal <= 2x)\n",
                   row.name, best_ours, files_found, best_git, best_ours / best_git);
        std::fflush(stdout);
        continue;
      }
      const Figures ours = timed(row.runs, [&] {
        const auto reply = client.request("GET", "/api/r/tree/search?" + row.target);
        if (reply.status != 200) throw std::runtime_error(row.target + ": " + reply.body);
        bytes = reply.body.size();
      });
      const Figures git =
          timed(std::min(row.runs, ref_runs), [&] { capture(row.git + " >/dev/null"); });
      fmt::print(
          "{}: search p50 {:.1f} ms p99 {:.1f} ms ({} bytes); git grep p50 {:.1f} ms p99 "
          "{:.1f} ms; ratio p50 {:.1f}x p99 {:.1f}x",
          row.name, ours.p50, ours.p99, bytes, git.p50, git.p99, git.p50 / ours.p50,
          git.p99 / ours.p99);
      if (row.target_rare) fmt::print(" (targets >= 10x, >= 5x)");
      if (row.target_common) fmt::print(" (target >= 1x)");
      if (have_rg && !row.rg.empty()) {
        const Figures r = timed(ref_runs, [&] { capture(row.rg + " >/dev/null"); });
        fmt::print("; rg p50 {:.1f} ms = {:.1f}x", r.p50, r.p50 / ours.p50);
      }
      fmt::print("\n");
      std::fflush(stdout);
    }
  }  // the server ends before its folders go
  fs::remove_all(root);
  return 0;
}

// The view endpoints of the real quillmere-server binary (temporary data
// folder, indexing off) on a large repository, beside what git itself takes.
// The machine may be shared: each ratio sets the best of --runs samples of
// ours against the best of as many of git's, taken alternately.
//
//   cold     GET /api/r/{slug}/diff?kind=commit&key=<40 hex> of several commits
//            (in a built repository: a file cut at the 30,000-row limit, 5
//            files of 7,000 lines, a commit adding 8 files in new folders and
//            commits of 300, 1,000 and 1,900 files; in a given one the largest
//            within the commit diff limits, picked with `git log --shortstat`),
//            a fresh server per sample, against `git show --no-color -U3 -M
//            --format= --first-parent <id> --` to /dev/null. Goal <= 1.2 x.
//   warm     the same request again on that server: p50 and p99 of 200, and the
//            git processes started (a recording git first on the server's
//            PATH, in a separate server). Target >= 50 x faster than cold, 0
//            processes.
//   32 cold  32 identical cold requests at once: git processes in all (goal 1)
//            and how far apart the replies came.
//   views    a branch view and a range view of the 1,020-commit `topic`, of
//            `next` (280 commits of its own that took main in three times
//            through second parents), of `seen` (120 topics of 1 to 12
//            commits merged in through second parents, 900 commits) and of
//            `master` (a release line of 200 topic merges), or of --branch
//            NAME; also the ranges keyed by an annotated tag: on next's merge
//            base (bench-next-base..next) and on master's 110th merge
//            (v2.55.0..master, standing in for git's own release range); cold
//            against `git log --first-parent --shortstat` of the range plus
//            `git diff -M` of its ends (goal <= 1.0 x), with the repository's
//            commit-graph and with git told to ignore it (core.commitGraph=false
//            for both sides); then warm, with a commit view keyed by the tag
//            besides: the git processes of the first request, p50 and p99 of
//            200 and their git processes (goal under 5 ms, 0 processes).
//   rows     cold /rows of one file against `git blame --porcelain` (no target).
//   preview  a preview near the end of a 4 MiB file, cold and warm (no target).
//   memory   the server's RSS before and after the commit diffs of --fill commits
//            (300) with VELDMARK_DIFF_CACHE_MIB=--mib (16), beside the caches'
//            statistics; --memory-only runs this part alone.
//
//   view_endpoints_bench [--runs N] [--commits N] [--scan N] [--branch NAME] [--views-only] [REPO]
//   view_endpoints_bench --build DIR [--commits N]   (only builds the repository)
//
// Without REPO it builds, in a temporary folder, a repository of --commits
// (20,000; 80,000 stands in for a large public one) small commits over 4,000
// files, a branch of 1,020 commits (`topic`), a branch that merges main in
// (`next`), the integration branch `seen` and the release line `master` with
// its tag v2.55.0, the commits named above at its tip (tagged bench-*) and a
// branch off the middle of its history.
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bench_args.h"
#include "support/bench_http.h"
#include "support/server_child.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qm::bench::arg_int;
using qm::bench::ms;
using qm::bench::output_of;
using qm::bench::percentile;
using qm::bench::run;
using qm::bench::shell_quote;

const std::string kEnv = "GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 ";

std::string git_in(const fs::path& repo) { return kEnv + "git -C " + shell_quote(repo.string()) + " "; }

std::string file_body(int file, int version, int lines) {
  std::string body;
  for (int l = 0; l < lines; ++l) {
    body += (version > 0 && l % 4 == version % 4)
                ? fmt::format("changed {} line {} of file {}\n", version, l, file)
                : fmt::format("line {} of file {} with some ordinary text\n", l, file);
  }
  return body;
}

void build(const fs::path& repo, int commits) {
  constexpr int kFiles = 4000;
  run(kEnv + "git init -q -b main " + shell_quote(repo.string()));
  std::FILE* in = ::popen((git_in(repo) + "fast-import --quiet").c_str(), "w");
  if (!in) std::exit(1);
  int mark = 0;
  long when = 1600000000;
  // A commit on `branch` (a full ref name when it begins "refs/"), after
  // `from` when given, else after the branch's last commit; a merge when
  // `merged` names its second parent.
  const auto commit = [&](const std::string& branch, const std::string& message,
                          const std::vector<std::pair<int, std::string>>& files,
                          std::optional<int> from, std::optional<int> merged = std::nullopt) {
    std::string block = fmt::format(
        "commit {}\nmark :{}\nauthor A <a@x> {} +0000\ncommitter A <a@x> {} +0000\n"
        "data {}\n{}\n",
        branch.starts_with("refs/") ? branch : "refs/heads/" + branch, ++mark, when, when,
        message.size(), message);
    when += 60;
    if (from) block += fmt::format("from :{}\n", *from);
    if (merged) block += fmt::format("merge :{}\n", *merged);
    for (const auto& [f, body] : files) {
      block += fmt::format("M 100644 inline src/d{}/f{}.cpp\ndata {}\n{}\n", f % 50, f,
                           body.size(), body);
    }
    std::fputs(block.c_str(), in);
  };
  std::vector<std::pair<int, std::string>> all;
  for (int f = 0; f < kFiles; ++f) all.emplace_back(f, file_body(f, 0, 60));
  commit("main", "initial tree", all, std::nullopt);
  int fork = 0;
  std::map<int, int> main_marks;  // main's commit number -> its mark
  for (int c = 1; c <= commits; ++c) {
    const int f = (c * 7919) % kFiles;
    commit("main", fmt::format("small change {}", c), {{f, file_body(f, c, 60)}}, std::nullopt);
    main_marks[c] = mark;
    if (c == commits / 2) {
      std::vector<std::pair<int, std::string>> side;
      for (int g = 0; g < 200; ++g) side.emplace_back(g * 13, file_body(g * 13, c + 1, 60));
      commit("feature", "feature work", side, mark);
    }
    if (c == commits - 2000) fork = mark;
  }
  // topic: 1,020 commits off main, one to a few files each.
  for (int t = 1; t <= 1020; ++t) {
    std::vector<std::pair<int, std::string>> files;
    for (int k = 0; k <= t % 3; ++k) {
      const int f = (t * 613 + k * 1201) % kFiles;
      files.emplace_back(f, file_body(f, commits + 100 + t, 60));
    }
    commit("topic", fmt::format("topic change {}", t), files, t == 1 ? std::optional<int>(fork)
                                                                     : std::nullopt);
  }
  // next: 280 commits of its own off main's commit at 6/10 of its history,
  // with main merged in through second parents at 7/10, 8/10 and 9/10 (as
  // git's own next takes master in), each merge carrying main's changes since
  // the last; its early first-parent commits do not descend from its merge
  // base with main. That base is tagged bench-next-base (an annotated tag).
  {
    const int next_fork = commits * 6 / 10;
    int merged_up_to = next_fork;
    int own = 0;
    for (int part = 0; part < 4; ++part) {
      for (int k = 0; k < 70; ++k, ++own) {
        std::vector<std::pair<int, std::string>> files;
        for (int j = 0; j <= own % 3; ++j) {
          const int f = (own * 409 + j * 1777) % kFiles;
          files.emplace_back(f, file_body(f, commits + 5000 + own, 60));
        }
        commit("next", fmt::format("next change {}", own + 1), files,
               own == 0 ? std::optional<int>(main_marks[next_fork]) : std::nullopt);
      }
      if (part == 3) break;
      const int upto = commits * (7 + part) / 10;
      std::map<int, int> latest;  // file -> main's last change up to the merged commit
      for (int c = merged_up_to + 1; c <= upto; ++c) latest[(c * 7919) % kFiles] = c;
      std::vector<std::pair<int, std::string>> files;
      for (const auto& [f, c] : latest) files.emplace_back(f, file_body(f, c, 60));
      commit("next", fmt::format("Merge branch 'main' at {} into next", upto), files,
             std::nullopt, main_marks[upto]);
      merged_up_to = upto;
    }
    std::fputs(fmt::format("tag bench-next-base\nfrom :{}\ntagger A <a@x> {} +0000\ndata 4\nbase\n",
                           main_marks[merged_up_to], when)
                   .c_str(),
               in);
  }
  // A topic of `size` commits off `fork` (on a scratch ref, removed after the
  // import), one to three files each; its tip's mark and the files it leaves
  // changed, which the merge taking it in carries.
  int topics = 0;
  const auto topic = [&](int off, int size) {
    std::map<int, std::string> changed;
    for (int k = 0; k < size; ++k) {
      std::vector<std::pair<int, std::string>> files;
      for (int j = 0; j <= (topics + k) % 3; ++j) {
        const int f = (topics * 977 + k * 131 + j * 1499) % kFiles;
        files.emplace_back(f, file_body(f, commits + 20000 + topics * 16 + k, 60));
        changed[f] = files.back().second;
      }
      commit("refs/bench/topic", fmt::format("topic {} change {}", topics, k + 1), files,
             k == 0 ? std::optional<int>(off) : std::nullopt);
    }
    ++topics;
    return std::make_pair(mark, std::vector<std::pair<int, std::string>>(changed.begin(),
                                                                         changed.end()));
  };
  // seen: an integration branch built on main's commit at 9/10 of its history
  // whose first-parent chain is 120 merges, each taking in a topic of 1 to 12
  // commits off an older commit of main through its second parent, as git's
  // own seen takes its topics in.
  {
    const int base = commits * 9 / 10;
    for (int t = 0; t < 120; ++t) {
      const auto [tip, files] = topic(main_marks[base - 1 - (t * 131) % (commits / 5)], 1 + t * 7 % 12);
      commit("seen", fmt::format("Merge branch 'topic-{}' into seen", t), files,
             t == 0 ? std::optional<int>(main_marks[base]) : std::nullopt, tip);
    }
  }
  // master: a release line off main at 7/10 of its history whose first-parent
  // chain is 200 merges of topics of 1 to 9 commits, with a direct commit
  // every 25th; the annotated tag v2.55.0 on its 110th merge. The topics come
  // off older commits of main, of master before the tag and of master since,
  // so the range from the tag holds merges of history the tag already has.
  {
    std::vector<int> chain = {main_marks[commits * 7 / 10]};
    for (int t = 0; t < 200; ++t) {
      int off = 0;
      switch (t % 3) {
        case 0: off = main_marks[commits * 7 / 10 - 1 - (t * 97) % (commits / 10)]; break;
        case 1: off = chain[chain.size() / 2]; break;
        default:
          off = chain[chain.size() - 1 -
                      static_cast<std::size_t>(t * 13) % std::min<std::size_t>(chain.size(), 8)];
      }
      const auto [tip, files] = topic(off, 1 + t * 5 % 9);
      commit("master", fmt::format("Merge branch 'topic-{}'", t), files,
             t == 0 ? std::optional<int>(chain.front()) : std::nullopt, tip);
      chain.push_back(mark);
      if (t % 25 == 24) {
        const int f = (t * 2741) % kFiles;
        commit("master", fmt::format("A batch of topics, part {}", t / 25 + 1),
               {{f, file_body(f, commits + 30000 + t, 60)}}, std::nullopt);
        chain.push_back(mark);
      }
      if (t == 109) {
        std::fputs(fmt::format("tag v2.55.0\nfrom :{}\ntagger A <a@x> {} +0000\ndata 12\nGit "
                               "v2.55.0\n",
                               mark, when)
                       .c_str(),
                   in);
      }
    }
  }
  // Named commits on main, each tagged for the cold diffs.
  const auto raw_commit = [&](const std::string& message, const std::string& body,
                              const std::string& tag) {
    std::fputs(fmt::format("commit refs/heads/main\nmark :{}\ncommitter A <a@x> {} +0000\n"
                           "data {}\n{}\n{}",
                           ++mark, when, message.size(), message, body)
                   .c_str(),
               in);
    when += 60;
    std::fputs(fmt::format("reset refs/tags/{}\nfrom :{}\n\n", tag, mark).c_str(), in);
  };
  const auto blob = [](const std::string& path, const std::string& text) {
    return fmt::format("M 100644 inline {}\ndata {}\n{}\n", path, text.size(), text);
  };
  std::string po_old, po_new;
  for (int l = 0; l < 24000; ++l) {
    po_old += fmt::format("msgid \"entry {}\"\nmsgstr \"old {}\"\n", l, l);
    po_new += fmt::format("msgid \"entry {}\"\nmsgstr \"{} new {}\"\n", l, l % 3 ? "" : "x", l);
  }
  raw_commit("add translations", blob("po/ga.po", po_old), "bench-po-base");
  raw_commit("update translations", blob("po/ga.po", po_new), "bench-po");
  std::string five;
  for (int k = 0; k < 5; ++k) {
    std::string text;
    for (int l = 0; l < 1410; ++l) text += fmt::format("generated {} row {}\n", k, l);
    five += blob(fmt::format("gen/part{}.txt", k), text);
  }
  raw_commit("five generated files", five, "bench-five");
  std::string adds;
  for (int k = 0; k < 8; ++k) {
    adds += blob(fmt::format("tools/new{}/sub/file{}.c", k % 3, k), file_body(k, 1, 40));
  }
  raw_commit("eight new files", adds, "bench-adds");
  // The tip: three large commits of 1,900, 1,000 and 300 files.
  int version = commits + 2000;
  for (int count : {300, 1000, 1900}) {
    std::vector<std::pair<int, std::string>> big;
    for (int f = 0; f < count; ++f) big.emplace_back(f, file_body(f, version, 60));
    commit("main", fmt::format("large change of {} files", count), big, std::nullopt);
    std::fputs(fmt::format("reset refs/tags/bench-files-{}\nfrom :{}\n\n", count, mark).c_str(), in);
    ++version;
  }
  // One large file for the preview: about 4 MiB of short lines.
  std::string large;
  for (int l = 0; large.size() < (4u << 20) - 64; ++l) large += fmt::format("row {}\n", l);
  std::fputs(fmt::format("commit refs/heads/main\nmark :{}\ncommitter A <a@x> {} +0000\n"
                         "data 5\nlarge\nM 100644 inline large.txt\ndata {}\n{}\n",
                         ++mark, when, large.size(), large)
                 .c_str(),
             in);
  if (::pclose(in) != 0) std::exit(1);
  run(git_in(repo) + "update-ref -d refs/bench/topic");
  run(git_in(repo) + "checkout -q -f main");
  run(git_in(repo) + "gc -q");
}

struct Picked {
  std::string id;
  std::string stat;
  long lines = 0;
};

// The largest commits by changed lines among the last `scan` first-parent
// commits whose diff fits the commit limits (2,000 files, 300,000 rows).
std::vector<Picked> pick_commits(const fs::path& repo, int scan, std::size_t want) {
  const std::string text = qm::bench::capture(
      git_in(repo) + fmt::format("log --first-parent --no-merges --shortstat --format=@%H -n {}", scan));
  std::vector<Picked> all;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("@")) {
      all.push_back({line.substr(1), "", 0});
    } else if (!line.empty() && !all.empty()) {
      const long files = std::atol(line.c_str());
      long lines = 0;
      for (const char* word : {"insertion", "deletion"}) {
        const auto at = line.find(word);
        if (at == std::string::npos) continue;
        const auto comma = line.rfind(',', at);
        lines += std::atol(line.c_str() + (comma == std::string::npos ? 0 : comma + 1));
      }
      if (files <= 2000 && lines <= 250000) {
        all.back().stat = line.substr(line.find_first_not_of(' '));
        all.back().lines = lines;
      }
    }
  }
  std::erase_if(all, [](const Picked& p) { return p.stat.empty(); });
  std::sort(all.begin(), all.end(), [](const Picked& a, const Picked& b) { return a.lines > b.lines; });
  if (all.size() > want) all.resize(want);
  return all;
}

double time_ms(const std::string& command) {
  const auto start = Clock::now();
  run(command);
  return ms(Clock::now() - start);
}

// A server for `repo` with empty caches: started, the repository added and ready.
class Served {
 public:
  Served(const fs::path& scratch, const fs::path& repo, std::map<std::string, std::string> env = {})
      : slug_(repo.filename().string()) {
    env["VELDMARK_CODE_ROOT"] = repo.parent_path().string();
    server_.emplace(scratch, std::move(env));
    client_.emplace(server_->port(), qm::bench::kBenchLimits);
    const auto added =
        client_->request("POST", "/api/repos", nlohmann::json{{"rel_path", slug_}}.dump());
    if (added.status != 200) throw std::runtime_error("add failed: " + added.body);
    slug_ = nlohmann::json::parse(added.body).at("slug");
    for (;;) {
      const auto list = nlohmann::json::parse(client_->request("GET", "/api/repos").body);
      for (const auto& r : list.at("repos")) {
        if (r.at("slug") == slug_ && r.at("availability").at("state") == "ready") return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  qm::testing::HttpConnection& client() { return *client_; }
  std::uint16_t port() const { return server_->port(); }
  const std::string& slug() const { return slug_; }
  long rss_kib() const { return server_->status_kib("VmRSS"); }
  // Milliseconds of one GET, failing loudly on anything but 200.
  double get_ms(const std::string& target, std::size_t* bytes = nullptr) {
    const auto start = Clock::now();
    const auto reply = client_->request("GET", target);
    const double took = ms(Clock::now() - start);
    if (reply.status != 200) {
      std::fprintf(stderr, "GET %s: %d %s\n", target.c_str(), reply.status, reply.body.c_str());
      std::exit(1);
    }
    if (bytes) *bytes = reply.body.size();
    return took;
  }

 private:
  std::string slug_;
  std::optional<qm::bench::ServerProcess> server_;
  std::optional<qm::testing::HttpConnection> client_;
};

// A `git` first on PATH that appends each call's arguments to a file.
class Recorder {
 public:
  explicit Recorder(const fs::path& dir) : bin_(dir / "bin"), calls_(dir / "calls") {
    fs::create_directories(bin_);
    std::ofstream(bin_ / "git") << "#!/bin/sh\necho \"$*\" >> " << shell_quote(calls_.string())
                                << "\nexec " << shell_quote(output_of("command -v git"))
                                << " \"$@\"\n";
    fs::permissions(bin_ / "git", fs::perms::owner_all);
    clear();
  }
  std::map<std::string, std::string> env() const {
    return {{"PATH", bin_.string() + ":" + std::getenv("PATH")}};
  }
  void clear() { std::ofstream(calls_).flush(); }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(calls_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // "show 1, rev-parse 2, ..." by git subcommand (the word after the fixed -c settings).
  std::string summary() const {
    std::map<std::string, int> by;
    for (const std::string& call : calls()) {
      std::istringstream words(call);
      std::string word, previous;
      while (words >> word) {
        if (!word.starts_with("-") && previous != "-c" && previous != "-C" &&
            previous != "--git-dir") {
          break;
        }
        previous = word;
      }
      ++by[word];
    }
    std::string out;
    for (const auto& [k, v] : by) out += fmt::format("{}{} {}", out.empty() ? "" : ", ", k, v);
    return out.empty() ? "none" : out;
  }

 private:
  fs::path bin_, calls_;
};

// Cold branch and range views of `branch` (from its merge base with the
// default branch; from the annotated tag `tag` too where the repository has
// it) against git's log of the range's first-parent chain with its counts plus
// the diff of its ends, with and without the commit-graph; then the same views
// warm, and a commit view keyed by that tag, with their git processes.
template <class NextScratch>
void branch_views(const fs::path& repo, const std::string& branch, const std::string& tag, int runs,
                  const fs::path& scratch, const NextScratch& next_scratch) {
  const std::string tip =
      output_of(git_in(repo) + "rev-parse -q --verify 'refs/heads/" + branch + "' || true");
  if (tip.empty()) return;
  const std::string default_branch =
      output_of(git_in(repo) + "symbolic-ref --short HEAD 2>/dev/null || echo main");
  const std::string base = output_of(git_in(repo) + "merge-base " + default_branch + " " + tip);
  const std::string count = output_of(git_in(repo) + "rev-list --count " + base + ".." + tip);
  const std::string chain =
      output_of(git_in(repo) + "rev-list --count --first-parent " + base + ".." + tip);
  std::printf("views of branch %s: %s commits (%s on its first-parent chain) since %s on %s; "
              "commit-graph file: %s\n",
              branch.c_str(), count.c_str(), chain.c_str(), base.substr(0, 10).c_str(),
              default_branch.c_str(),
              output_of("ls " + shell_quote((repo / ".git/objects/info").string()) +
                        " 2>/dev/null | grep -c commit-graph || true")
                  .c_str());
  struct ColdView {
    std::string kind;
    std::string target;
    std::string from;  // the commit git's side starts at
  };
  std::vector<ColdView> views = {
      {"branch", "/diff?kind=branch&key=" + branch, base},
      {"range", "/diff?kind=range&branch=" + branch + "&key=" + base + ".." + tip, base},
  };
  const std::string tagged =
      tag.empty() ? std::string()
                  : output_of(git_in(repo) + "rev-parse -q --verify 'refs/tags/" + tag +
                              "^{commit}' || true");
  std::vector<std::pair<std::string, std::string>> warm_only;
  if (!tagged.empty()) {
    if (tagged != base) {
      std::printf("range %s..%s: %s commits (%s on its first-parent chain)\n", tag.c_str(),
                  branch.c_str(),
                  output_of(git_in(repo) + "rev-list --count " + tagged + ".." + tip).c_str(),
                  output_of(git_in(repo) + "rev-list --count --first-parent " + tagged + ".." + tip)
                      .c_str());
    }
    views.push_back({"range by tag " + tag,
                     "/diff?kind=range&branch=" + branch + "&key=" + tag + ".." + branch, tagged});
    warm_only.emplace_back("commit by tag " + tag, "/diff?kind=commit&key=" + tag);
  }
  for (const bool graph : {true, false}) {
    // Told through the environment, so the repository itself is not touched.
    const std::string no_graph =
        "GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=core.commitGraph GIT_CONFIG_VALUE_0=false ";
    std::map<std::string, std::string> env;
    if (!graph) {
      env = {{"GIT_CONFIG_COUNT", "1"},
             {"GIT_CONFIG_KEY_0", "core.commitGraph"},
             {"GIT_CONFIG_VALUE_0", "false"}};
    }
    for (const ColdView& view : views) {
      const std::string git_side =
          (graph ? "" : no_graph) + git_in(repo) + "log --first-parent --shortstat --format=%H " +
          view.from + ".." + tip + " > /dev/null && " + (graph ? "" : no_graph) + git_in(repo) +
          "diff --no-color -U3 -M " + view.from + " " + tip + " -- > /dev/null";
      double best_git = 1e18, best_cold = 1e18;
      for (int i = 0; i < runs; ++i) {
        best_git = std::min(best_git, time_ms(git_side));
        Served served(next_scratch(), repo, env);
        best_cold = std::min(best_cold, served.get_ms("/api/r/" + served.slug() + view.target));
      }
      const double ratio = best_cold / best_git;
      std::printf("cold %s view of %s (%s commit-graph): %.1f ms, git log --first-parent "
                  "--shortstat + git diff -M %.1f ms, ratio %.2f (goal <= 1.0: %s)\n",
                  view.kind.c_str(), branch.c_str(), graph ? "with" : "without", best_cold,
                  best_git, ratio, ratio <= 1.0 ? "met" : "missed");
    }
  }
  std::vector<std::pair<std::string, std::string>> warm_views;
  for (const ColdView& view : views) warm_views.emplace_back(view.kind, view.target);
  warm_views.insert(warm_views.end(), warm_only.begin(), warm_only.end());
  for (const bool graph : {true, false}) {
    Recorder recorder(scratch / fmt::format("recorder-views-{}{}", branch, graph ? "" : "-no-graph"));
    std::map<std::string, std::string> env = recorder.env();
    if (!graph) {
      env["GIT_CONFIG_COUNT"] = "1";
      env["GIT_CONFIG_KEY_0"] = "core.commitGraph";
      env["GIT_CONFIG_VALUE_0"] = "false";
    }
    Served served(next_scratch(), repo, env);
    for (const auto& [kind, target] : warm_views) {
      const std::string full = "/api/r/" + served.slug() + target;
      recorder.clear();
      served.get_ms(full);
      // The first request is cold only for what earlier views left uncached.
      const std::string first = recorder.summary();
      recorder.clear();
      std::vector<double> warm;
      for (int i = 0; i < 200; ++i) warm.push_back(served.get_ms(full));
      const std::size_t processes = recorder.calls().size();
      const bool met = percentile(warm, 0.5) < 5 && processes == 0;
      std::printf("warm %s view of %s (%s commit-graph): p50 %.3f ms p99 %.3f ms; git processes "
                  "of the first request: %s; in 200 requests: %s (goal under 5 ms and 0: %s)\n",
                  kind.c_str(), branch.c_str(), graph ? "with" : "without", percentile(warm, 0.5),
                  percentile(warm, 0.99), first.c_str(), recorder.summary().c_str(),
                  met ? "met" : "missed");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = arg_int(argc, argv, "--runs", 5);
  const int commits = arg_int(argc, argv, "--commits", 20000);
  const int scan = arg_int(argc, argv, "--scan", 3000);
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).starts_with("--")) {
      if (std::string(argv[i]) != "--memory-only" && std::string(argv[i]) != "--views-only") ++i;
      continue;
    }
    positional.emplace_back(argv[i]);
  }
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--build") {
      build(fs::absolute(argv[i + 1]), commits);
      return 0;
    }
  }
  char tmpl[] = "/tmp/qm-view-endpoints-bench-XXXXXX";
  const fs::path scratch = ::mkdtemp(tmpl);
  fs::path repo;
  if (!positional.empty()) {
    repo = fs::absolute(positional[0]);
  } else {
    repo = scratch / "repos" / "big";
    fs::create_directories(repo.parent_path());
    const auto start = Clock::now();
    build(repo, commits);
    std::printf("built %s: %d small commits, 3 large ones, a branch (%.0f s)\n",
                repo.string().c_str(), commits, ms(Clock::now() - start) / 1000);
  }
  std::printf("%s; %s; repository %s, %s commits\n", output_of("git --version").c_str(),
              output_of("grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'").c_str(),
              repo.string().c_str(), output_of(git_in(repo) + "rev-list --count HEAD").c_str());
  int server_no = 0;
  const auto next_scratch = [&] { return scratch / fmt::format("server{}", server_no++); };

  // Only the branch and range views, for measuring them alone.
  const bool views_only = qm::bench::has_flag(argc, argv, "--views-only");
  if (!views_only) {
    const int fill = arg_int(argc, argv, "--fill", 300);
    const int mib = arg_int(argc, argv, "--mib", 16);
    Served served(next_scratch(), repo, {{"VELDMARK_DIFF_CACHE_MIB", std::to_string(mib)}});
    const long before = served.rss_kib();
    const std::string ids = output_of(git_in(repo) + fmt::format("rev-list --first-parent -n {} HEAD", fill));
    std::istringstream lines(ids);
    int requests = 0;
    for (std::string id; std::getline(lines, id); ++requests) {
      served.get_ms("/api/r/" + served.slug() + "/diff?kind=commit&key=" + id);
    }
    const auto stats = served.client().request("GET", "/api/r/" + served.slug() + "/stats");
    const auto body = nlohmann::json::parse(stats.body);
    std::printf("memory: %d commit diffs with VELDMARK_DIFF_CACHE_MIB=%d: RSS %ld KiB before, %ld "
                "KiB after (+%ld KiB); commit_cache %s; diff_cache %s\n",
                requests, mib, before, served.rss_kib(), served.rss_kib() - before,
                body.value("commit_cache", nlohmann::json()).dump().c_str(),
                body.value("diff_cache", nlohmann::json()).dump().c_str());
    if (qm::bench::has_flag(argc, argv, "--memory-only")) {
      fs::remove_all(scratch);
      return 0;
    }
  }

  // Cold commit diffs: the built repository's named commits, else the largest.
  std::vector<Picked> picked;
  for (const char* tag : {"bench-po", "bench-five", "bench-adds", "bench-files-300",
                          "bench-files-1000", "bench-files-1900"}) {
    if (views_only) break;
    const std::string id =
        output_of(git_in(repo) + "rev-parse -q --verify 'refs/tags/" + tag + "^{commit}' || true");
    if (id.empty()) continue;
    const std::string stat = output_of(git_in(repo) + "show --shortstat --format= " + id);
    picked.push_back({id, fmt::format("{}: {}", tag, stat.substr(stat.find_first_not_of(' '))), 0});
  }
  if (picked.empty() && !views_only) picked = pick_commits(repo, scan, 3);
  double worst_ratio = 0;
  std::string last_target;
  double last_cold = 0;
  for (const Picked& p : picked) {
    const std::string target = "/api/r/" + repo.filename().string() + "/diff?kind=commit&key=" + p.id;
    const std::string show = git_in(repo) + "show --no-color -U3 -M --format= --first-parent " +
                             p.id + " -- > /dev/null";
    double best_git = 1e18, best_cold = 1e18;
    std::size_t bytes = 0;
    for (int i = 0; i < runs; ++i) {
      best_git = std::min(best_git, time_ms(show));
      Served served(next_scratch(), repo);
      best_cold = std::min(best_cold, served.get_ms("/api/r/" + served.slug() + target.substr(target.find("/diff")), &bytes));
    }
    const double ratio = best_cold / best_git;
    worst_ratio = std::max(worst_ratio, ratio);
    std::printf("cold /diff %s (%s): %.1f ms, git show %.1f ms, ratio %.2f (goal <= 1.2: %s), %zu bytes\n",
                p.id.c_str(), p.stat.c_str(), best_cold, best_git, ratio,
                ratio <= 1.2 ? "met" : "missed", bytes);
    last_target = target.substr(target.find("/diff"));
    last_cold = best_cold;
  }

  // Warm repeats and the processes of a cold and of warm requests.
  if (!picked.empty()) {
    Recorder recorder(scratch / "recorder");
    Served served(next_scratch(), repo, recorder.env());
    const std::string target = "/api/r/" + served.slug() + last_target;
    recorder.clear();
    served.get_ms(target);
    const std::string cold_processes = recorder.summary();
    recorder.clear();
    std::vector<double> warm;
    for (int i = 0; i < 200; ++i) warm.push_back(served.get_ms(target));
    std::printf(
        "warm /diff p50 %.3f ms p99 %.3f ms; cold / warm p50 %.0f x (target >= 50: %s); git "
        "processes: cold request %s, 200 warm requests %s\n",
        percentile(warm, 0.5), percentile(warm, 0.99), last_cold / percentile(warm, 0.5),
        last_cold / percentile(warm, 0.5) >= 50 ? "met" : "missed", cold_processes.c_str(),
        recorder.summary().c_str());
  }

  // 32 identical cold requests at once.
  if (!picked.empty()) {
    Recorder recorder(scratch / "recorder32");
    Served served(next_scratch(), repo, recorder.env());
    const std::string target = "/api/r/" + served.slug() + last_target;
    recorder.clear();
    constexpr int kClients = 32;
    std::vector<std::optional<qm::testing::HttpConnection>> clients(kClients);
    for (auto& c : clients) c.emplace(served.port(), qm::bench::kBenchLimits);
    std::vector<double> done(kClients);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    const auto start = Clock::now();
    Clock::time_point begin;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (!go.load()) std::this_thread::yield();
        const auto reply = clients[i]->request("GET", target);
        if (reply.status != 200) std::exit(1);
        done[i] = ms(Clock::now() - begin);
      });
    }
    while (ready.load() < kClients) std::this_thread::yield();
    begin = Clock::now();
    go = true;
    for (auto& t : threads) t.join();
    (void)start;
    std::sort(done.begin(), done.end());
    std::size_t diff_runs = 0;
    for (const std::string& call : recorder.calls()) {
      if (call.find(" show ") != std::string::npos && call.find("-U3") != std::string::npos) ++diff_runs;
    }
    const std::size_t processes = recorder.calls().size();
    std::printf(
        "32 identical cold requests: first reply %.1f ms, last %.1f ms (spread %.2f ms); diff runs "
        "%zu; git processes in all %zu (goal 1: %s): %s\n",
        done.front(), done.back(), done.back() - done.front(), diff_runs, processes,
        processes == 1 ? "met" : "missed", recorder.summary().c_str());
  }

  // Branch and range views of long branches, cold with and without the
  // commit-graph, then warm.
  // Each with the annotated tag its range by tag starts at.
  std::vector<std::pair<std::string, std::string>> branches = {
      {"topic", ""}, {"next", "bench-next-base"}, {"seen", ""}, {"master", "v2.55.0"}};
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--branch") {
      branches = {{argv[i + 1], fmt::format("bench-{}-base", argv[i + 1])}};
    }
  }
  for (const auto& [branch, tag] : branches) {
    branch_views(repo, branch, tag, runs, scratch, next_scratch);
  }
  if (!picked.empty()) {
    const std::string id = picked.front().id;
    const std::string path = output_of(git_in(repo) + "diff-tree --no-commit-id --name-only -r " + id + " | head -1");
    const std::string blame = git_in(repo) + "blame --porcelain " + id + " -- " + shell_quote(path) + " > /dev/null";
    const std::string parent = output_of(git_in(repo) + "rev-parse " + id + "^");
    const std::string blame_old = git_in(repo) + "blame --porcelain " + parent + " -- " + shell_quote(path) + " > /dev/null";
    double best_git = 1e18, best_cold = 1e18, best_warm = 1e18;
    for (int i = 0; i < runs; ++i) {
      best_git = std::min(best_git, time_ms(blame + " && " + blame_old));
      Served served(next_scratch(), repo);
      const std::string rows = "/api/r/" + served.slug() + "/rows?kind=commit&path=" + path + "&head=" + id;
      best_cold = std::min(best_cold, served.get_ms(rows));
      best_warm = std::min(best_warm, served.get_ms(rows));
    }
    std::printf("cold /rows of %s: %.1f ms (the commit's diff and both blames), git blame --porcelain "
                "of both sides %.1f ms; warm %.2f ms\n",
                path.c_str(), best_cold, best_git, best_warm);
  }
  if (!views_only &&
      output_of(git_in(repo) + "cat-file -e HEAD:large.txt 2>/dev/null && echo yes") == "yes") {
    const long lines = std::atol(output_of(git_in(repo) + "show HEAD:large.txt | wc -l").c_str());
    double best_cold = 1e18, best_warm = 1e18, best_git = 1e18;
    for (int i = 0; i < runs; ++i) {
      best_git = std::min(best_git, time_ms(git_in(repo) + "show HEAD:large.txt > /dev/null"));
      Served served(next_scratch(), repo);
      const std::string target = fmt::format("/api/r/{}/preview?kind=tree&path=large.txt&from={}&to={}",
                                             served.slug(), lines - 40, lines - 1);
      best_cold = std::min(best_cold, served.get_ms(target));
      best_warm = std::min(best_warm, served.get_ms(target));
    }
    std::printf("preview of lines %ld-%ld of a 4 MiB file: cold %.1f ms, warm %.2f ms; git show of "
                "the blob %.1f ms\n",
                lines - 40, lines - 1, best_cold, best_warm, best_git);
  }
  std::printf("worst cold /diff ratio %.2f\n", worst_ratio);
  fs::remove_all(scratch);
  return 0;
}

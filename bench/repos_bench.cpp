// The repository endpoints under load, through the real router and HTTP frame
// on 127.0.0.1:
//
//   1. GET /api/repos with 200 watched repositories: latency per request on one
//      keep-alive connection (p50, p90, p99) and how many child processes the
//      requests started (the list runs no git, so none).
//   2. GET /api/repos/browse over a code root of about 5,000 folders (500 git
//      repositories, some with linked worktrees), against
//      `find <root> -maxdepth 4 -type d` on the same tree in the same run, both
//      on a warm cache: median wall time of each and their ratio.
//
//   repos_bench [--requests N] [--runs N] [--worktree-repos N]
//
// Builds its databases and tree in a temporary folder and removes them.
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <future>
#include <string>
#include <vector>

#include "api/routes.h"
#include "app/app_state.h"
#include "config/config.h"
#include "events/events.h"
#include "http/http_server.h"
#include "http/service.h"
#include "os/running_commands.h"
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

void sh(const std::string& script) {
  if (std::system(script.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", script.c_str());
    std::exit(1);
  }
}

std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

// A program started directly (no shell in between), its output to the null
// device; the wall time until it has been reaped.
Clock::duration time_run(std::vector<std::string> args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::perror(argv[0]);
    std::exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto took = Clock::now() - start;
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", args[0].c_str());
    std::exit(1);
  }
  return took;
}

Clock::duration time_find(const fs::path& root) {
  return time_run({"find", root.string(), "-maxdepth", "4", "-type", "d"});
}

// Child processes started so far: the running-command registry numbers every
// child in order, so the next number tells how many came before.
std::uint64_t children_so_far() {
  const std::uint64_t id = qm::os::register_running();
  qm::os::unregister_running(id);
  return id;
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

  // The body of a 200 reply; exits on anything else.
  std::string get(const std::string& target) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (::write(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      std::exit(1);
    }
    std::string in;
    char buf[65536];
    for (;;) {
      const auto head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string head = in.substr(0, head_end);
        for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const auto at = head.find("content-length: ");
        if (at == std::string::npos) break;
        const std::size_t length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
        if (in.size() >= head_end + 4 + length) {
          if (!in.starts_with("HTTP/1.1 200 ")) break;
          return in.substr(head_end + 4, length);
        }
      }
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::fprintf(stderr, "bad reply to %s:\n%s\n", target.c_str(), in.substr(0, 400).c_str());
    std::exit(1);
  }

 private:
  int fd_;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// 10 organisations x 10 teams; each team holds 5 repositories (each with four
// folders of its own) and a notes tree of 21 folders, and every repository of
// the first `worktree_repos` teams' first repository gets two linked worktrees
// beside it. About 5,000 folders besides the repositories' .git.
void build_tree(const fs::path& root, int worktree_repos) {
  std::string script = "set -e; export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 "
                       "GIT_AUTHOR_NAME=B GIT_AUTHOR_EMAIL=b@x GIT_COMMITTER_NAME=B "
                       "GIT_COMMITTER_EMAIL=b@x; cd " + quote(root) + "\n";
  int with_worktrees = 0;
  for (int o = 0; o < 10; ++o) {
    for (int t = 0; t < 10; ++t) {
      const std::string team = fmt::format("Org{}/team-{}", o, t);
      script += fmt::format(
          "mkdir -p {0}/notes && for y in 2022 2023 2024 2025; do for q in 1 2 3 4; do "
          "mkdir -p {0}/notes/$y/q$q; done; done\n",
          team);
      for (int r = 0; r < 5; ++r) {
        const std::string repo = fmt::format("{}/service-{}", team, r);
        script += fmt::format("mkdir -p {0}/src/lib {0}/docs {0}/test && git init -q {0}\n", repo);
        if (r == 0 && with_worktrees < worktree_repos) {
          ++with_worktrees;
          script += fmt::format(
              "git -C {0} commit -q --allow-empty -m first && "
              "git -C {0} worktree add -q -b wt-a ../wt-{1}-a && "
              "git -C {0} worktree add -q --detach ../wt-{1}-b\n",
              repo, r);
        }
      }
    }
  }
  sh(script);
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = arg_int(argc, argv, "--requests", 5000);
  const int runs = arg_int(argc, argv, "--runs", 21);
  const int worktree_repos = arg_int(argc, argv, "--worktree-repos", 10);

  char tmpl[] = "/tmp/qm-repos-bench-XXXXXX";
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

  // 200 watched repositories with mixed-case, partly non-ASCII names, as the
  // watch registry leaves them once they opened.
  for (int i = 0; i < 200; ++i) {
    qm::app::RepoState::Init init;
    init.slug = fmt::format("repo-{}", i);
    init.name = fmt::format("{}{}-service", i % 3 == 0 ? "Team" : i % 3 == 1 ? "core" : "Übung", i);
    init.rel_path = fmt::format("org/{}", init.slug);
    init.path = config->code_root / init.rel_path;
    init.cache_bytes = 1 << 20;
    auto repo = std::make_shared<qm::app::RepoState>(std::move(init));
    repo->publish_status(qm::app::RepoAvailability::ready());
    state->repos.insert(repo->slug, repo);
  }

  auto service = std::make_shared<qm::api::Service>(qm::api::router(state),
                                                    std::vector<std::string>{});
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

  // 1. The repository list.
  {
    Client client(port);
    for (int i = 0; i < 200; ++i) client.get("/api/repos");  // warm-up
    const std::uint64_t children_before = children_so_far();
    std::vector<double> took;
    took.reserve(static_cast<std::size_t>(requests));
    std::size_t bytes = 0;
    for (int i = 0; i < requests; ++i) {
      const auto start = Clock::now();
      bytes = client.get("/api/repos").size();
      took.push_back(ms(Clock::now() - start));
    }
    const std::uint64_t children = children_so_far() - children_before - 1;
    std::printf("GET /api/repos, 200 repositories, %d requests, %zu-byte reply:\n", requests,
                bytes);
    std::printf("  p50 %.3f ms  p90 %.3f ms  p99 %.3f ms  (target p50 < 1 ms)\n",
                percentile(took, 0.5), percentile(took, 0.9), percentile(took, 0.99));
    std::printf("  child processes started: %llu  (target 0)\n",
                static_cast<unsigned long long>(children));
  }

  // 2. The browse against find.
  {
    const auto built = Clock::now();
    build_tree(config->code_root, worktree_repos);
    const std::string count_cmd =
        "find " + quote(config->code_root) + " -type d -not -path '*/.git*' | wc -l";
    std::printf("\ntree built in %.1f s: ", ms(Clock::now() - built) / 1000);
    std::fflush(stdout);
    sh(count_cmd + " | tr -d '\\n'; echo ' folders besides .git'");

    Client client(port);
    // Warm the cache with both.
    const std::string listing = client.get("/api/repos/browse");
    time_find(config->code_root);
    std::size_t entries = 0;
    for (std::size_t at = 0; (at = listing.find("\"rel_path\"", at)) != std::string::npos; ++at) {
      ++entries;
    }
    std::vector<double> browse, find, spawn;
    for (int i = 0; i < runs; ++i) {
      spawn.push_back(ms(time_run({"git", "--version"})));
      auto start = Clock::now();
      client.get("/api/repos/browse");
      browse.push_back(ms(Clock::now() - start));
      find.push_back(ms(time_find(config->code_root)));
    }
    const double b = percentile(browse, 0.5);
    const double f = percentile(find, 0.5);
    std::printf("GET /api/repos/browse: %zu entries, %d repositories with two worktrees each\n",
                entries, worktree_repos);
    std::printf("  browse median %.2f ms, find -maxdepth 4 -type d median %.2f ms, "
                "ratio %.2f  (target <= 2)\n",
                b, f, b / f);
    std::printf("  for scale: starting and reaping `git --version` takes %.2f ms (median)\n",
                percentile(spawn, 0.5));
  }

  trigger->try_send(boost::system::error_code{});
  served.get_future().wait_for(std::chrono::seconds(10));
  runtime.stop();
  fs::remove_all(dir);
  return 0;
}

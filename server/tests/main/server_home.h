#pragma once
// The real server binary as a child process over a folder the test prepares
// (code root, databases, web files), for the tests of start-up, shutdown and
// what the running server does on its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/http_client.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace qm::server_testing {

namespace fs = std::filesystem;

// One GET on a fresh connection; status 0, with the failure as its body, when
// no whole reply came.
inline testing::HttpReply get(std::uint16_t port, const std::string& path) {
  try {
    return testing::http_call(port, "GET", path);
  } catch (const std::exception& e) {
    testing::HttpReply failed;
    failed.body = e.what();
    return failed;
  }
}

// A server folder: code root, database, index database, artifacts, web files.
// Servers bind port 0 unless told otherwise, so no two tests can want one port,
// and are asked which port they got.
struct ServerHome {
  testing::TempDir dir;
  ServerHome() {
    fs::create_directories(dir / "code");
    fs::create_directories(dir / "web");
    testing::write_file(dir / "web/index.html", "<html></html>");
  }
  std::vector<std::string> env(std::uint16_t port = 0, const std::string& db = "data") const {
    std::vector<std::string> e = {
        "HOME=" + dir.path().string(),
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        "VELDMARK_NATIVE=1",
        "VELDMARK_BIND=127.0.0.1:" + std::to_string(port),
        "VELDMARK_CODE_ROOT=" + (dir / "code").string(),
        "VELDMARK_DB_PATH=" + (dir / db / "veld-mark.db").string(),
        "VELDMARK_INDEX_DB_PATH=" + (dir / db / "index.db").string(),
        "VELDMARK_ARTIFACTS_DIR=" + (dir / db / "artifacts").string(),
        "VELDMARK_REMOTE_CACHE_ROOT=" + (dir / db / "remotes").string(),
        "VELDMARK_STATIC_DIR=" + (dir / "web").string(),
    };
    std::ranges::move(testing::sanitizer_environment(), std::back_inserter(e));
    return e;
  }
};

// The server as a child process in its own process group, output into a file.
class Server {
 public:
  Server(const std::vector<std::string>& env, const fs::path& out_file,
         std::vector<std::string> args = {})
      : out_(out_file) {
    const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0), ::dup2(out, 1), ::dup2(out, 2);
      std::vector<char*> argv{const_cast<char*>(qm::testing::server_binary())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      ::execve(qm::testing::server_binary(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out);
  }
  ~Server() {
    if (!status_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  std::string log() const { return testing::read_file(out_); }

  bool wait_for_log(const std::string& pattern,
                    std::chrono::milliseconds limit = testing::kPatience) const {
    const std::regex re(pattern);
    return testing::eventually([&] { return std::regex_search(log(), re); }, limit);
  }

  // The port it listens on, from its "listening on" line; 0 before that line.
  std::uint16_t port() const {
    std::smatch m;
    const std::string text = log();
    if (!std::regex_search(text, m, std::regex("listening on http://127\\.0\\.0\\.1:(\\d+)\n"))) {
      return 0;
    }
    return static_cast<std::uint16_t>(std::stoul(m[1]));
  }

  // The exit status, or nothing when it is still running after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = testing::kPatience) {
    testing::eventually(
        [&] {
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return true;
        },
        limit);
    return status_;
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

inline std::size_t position(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) return std::string::npos;
  return static_cast<std::size_t>(m.position(0));
}

}  // namespace qm::server_testing

/*
 * Runs the server binary as a child whose output goes to a log file in a temporary folder. The
 * constructor builds the folder and environment, forks, and polls that log until a line tells
 * which port the kernel gave. The destructor ends the child and reaps it. The log is the one way
 * the port gets back to the parent, so the wording of the start-up lines matters here.
 */
#include "support/server_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/wait.h"

namespace qm::testing {

ServerProcess::ServerProcess(std::vector<std::string> extra_env)
    : code_root_(dir_ / "code"), log_path_(dir_ / "server.log") {
  std::filesystem::create_directories(code_root_);
  std::filesystem::create_directories(dir_ / "web");
  write_file(dir_ / "web/index.html", "<html></html>");
  const char* path = std::getenv("PATH");
  std::vector<std::string> env = {
      "HOME=" + dir_.path().string(),
      "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
      "VELDMARK_NATIVE=1",
      "VELDMARK_BIND=127.0.0.1:0",
      "VELDMARK_CODE_ROOT=" + code_root_.string(),
      "VELDMARK_DB_PATH=" + (dir_ / "data/veld-mark.db").string(),
      "VELDMARK_INDEX_DB_PATH=" + (dir_ / "data/index.db").string(),
      "VELDMARK_ARTIFACTS_DIR=" + (dir_ / "data/artifacts").string(),
      "VELDMARK_REMOTE_CACHE_ROOT=" + (dir_ / "data/remotes").string(),
      "VELDMARK_STATIC_DIR=" + (dir_ / "web").string(),
  };
  // A program reads the first of two entries with one name, so an entry that
  // `extra_env` gives again is dropped rather than shadowed.
  for (const std::string& extra : extra_env) {
    const auto eq = extra.find('=');
    if (eq != std::string::npos) {
      const std::string name = extra.substr(0, eq + 1);
      // The name keeps its '=', so only that exact variable matches: "VELDMARK_DB_PATH=/x" removes
      // the default of that name but not VELDMARK_INDEX_DB_PATH.
      std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    }
    env.push_back(extra);
  }

  // Close-on-exec applies to this descriptor only; the copies dup2 makes as 1 and 2 stay open in
  // the server.
  const int out = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0), ::dup2(out, 1), ::dup2(out, 2);
    std::vector<char*> argv{const_cast<char*>(qm::testing::server_binary()), nullptr};
    // These pointers lead into the strings of `env`, which must not change before execve.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(qm::testing::server_binary(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);

  // The start-up lines are flushed once the active repositories are counted,
  // which is after the listener is bound.
  const std::regex listening("listening on http://127\\.0\\.0\\.1:(\\d+)\n[^]*opening \\d+ repo");
  std::smatch m;
  // The match refers into this string, so it lives outside the lambda and stays untouched until
  // the port is read from it.
  std::string text;
  const bool up = eventually([&] {
    text = log();
    return std::regex_search(text, m, listening);
  });
  if (!up) {
    ADD_FAILURE() << "the server did not start:\n" << text;
    return;
  }
  port_ = static_cast<std::uint16_t>(std::stoul(m[1]));
}

ServerProcess::~ServerProcess() {
  // After a failed fork pid_ is -1, and kill(-1) would signal every process this user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // A true result means the child is reaped as well. Otherwise the negative pid below kills the
  // whole process group the child made for itself.
  const bool ended = eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; });
  if (!ended) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string ServerProcess::log() const { return read_file(log_path_); }

}  // namespace qm::testing

/*
 * Runs the server binary as a child and learns from its log when it serves. The constructor builds
 * the child's environment, forks, sends both output streams to the log and polls that log until
 * the bound port and a later start-up line are there. An early exit of the child, or a minute
 * without a match, ends the whole benchmark instead. `pid_` links the constructor, the destructor
 * and `status_kib`; -1 means there is no child to signal.
 */
#include "support/server_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace qm::bench {

namespace fs = std::filesystem;

namespace {

// A file that is missing or still empty gives an empty string, so polling may begin before the
// child has written anything.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

fs::path server_binary() {
  // Two steps up from the running program: build/bench/x leads to build/server/quillmere-server.
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "server" /
         "quillmere-server";
}

ServerProcess::ServerProcess(const fs::path& root, std::map<std::string, std::string> env)
    : root_(root) {
  fs::create_directories(root / "home");
  fs::create_directories(root / "code");
  // The start-up lines are written at INFO; below the HTTP layer's WARN, as by
  // default, so that requests add no lines.
  std::map<std::string, std::string> vars = {
      {"HOME", (root / "home").string()},
      {"XDG_CONFIG_HOME", (root / "home/.config").string()},
      {"XDG_DATA_HOME", (root / "home/.local").string()},
      {"VELDMARK_NATIVE", "1"},
      {"VELDMARK_CODE_ROOT", (root / "code").string()},
      {"VELDMARK_DB_PATH", (root / "data/veld-mark.db").string()},
      {"VELDMARK_INDEX_DB_PATH", (root / "data/index.db").string()},
      {"VELDMARK_REMOTE_CACHE_ROOT", (root / "data/remotes").string()},
      {"VELDMARK_ARTIFACTS_DIR", (root / "data/artifacts").string()},
      {"VELDMARK_STATIC_DIR", (root / "web").string()},
      {"VELDMARK_INDEX_ENABLED", "false"},
      {"VELDMARK_LOG", "veld_mark=info,veld_mark::http=warn"},
      {"VELDMARK_BIND", "127.0.0.1:0"},
  };
  if (const char* path = std::getenv("PATH")) vars["PATH"] = path;
  for (auto& [k, v] : env) vars[k] = v;
  const std::string binary = server_binary().string();
  const fs::path log = root / "server.log";
  // Truncated because several servers may run in turn on one root, and an earlier one's lines
  // would match with its old port.
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out, 1), ::dup2(out, 2);
    ::clearenv();
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
    ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out);
  // The start-up lines are written out together once the active repositories
  // are counted, which is after the listener is bound.
  const std::regex listening("listening on http://127\\.0\\.0\\.1:(\\d+)\n[^]*opening \\d+ repo");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    text = read_text(log);
    std::smatch m;
    if (std::regex_search(text, m, listening)) {
      port_ = static_cast<std::uint16_t>(std::stoul(m[1]));
      return;
    }
    // `WNOHANG` returns the pid once the child has exited, which also reaps it; -1 then keeps the
    // kill below from using a stale pid.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // `std::exit` does not run this object's destructor, so a child still alive at the deadline is
  // ended here.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::fprintf(stderr, "the server did not start: %s\n%s\n", binary.c_str(), text.c_str());
  std::exit(1);
}

ServerProcess::~ServerProcess() {
  // `kill` takes -1 as every process the user may signal, and 0 as the caller's own group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

long ServerProcess::status_kib(const std::string& field) const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon makes the name match whole; `atol` skips the blanks and stops at the unit, so
    // "VmRSS:   5120 kB" gives 5120.
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

}  // namespace qm::bench

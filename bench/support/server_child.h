#pragma once
// The real quillmere-server as a child process for the benchmarks that measure
// it from outside (its memory among them): isolated folders in a temporary
// directory, 127.0.0.1 port 0 (the port it bound is read from its start-up
// line, so no other program can take it in between), its output in
// `root`/server.log, stopped with SIGTERM at the end. Requests go through the
// tests' HTTP client (support/http_client.h).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace qm::bench {

// The server binary beside this build's bench folder.
std::filesystem::path server_binary();

class ServerProcess {
 public:
  // `env` adds to (and overrides) the isolated environment. Ends the process
  // with the server's output when the server does not serve within a minute.
  explicit ServerProcess(const std::filesystem::path& root,
                         std::map<std::string, std::string> env = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::filesystem::path artifacts() const { return root_ / "data/artifacts"; }

  // A field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"); -1 when absent.
  long status_kib(const std::string& field) const;

 private:
  std::filesystem::path root_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace qm::bench

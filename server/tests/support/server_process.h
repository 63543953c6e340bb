#pragma once
// The real server binary as a child process over a fresh folder (code root,
// databases, web files), bound to 127.0.0.1 port 0 with a clean environment,
// for tests that need the whole server: start-up included, bytes on the wire.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qm::testing {

class ServerProcess {
 public:
  // Starts the server with the folder's environment plus `extra_env`
  // ("NAME=value", later ones win) and waits until it serves; fails the test
  // (port() is then 0) when it does not within the patience of wait.h.
  explicit ServerProcess(std::vector<std::string> extra_env = {});
  // Stops it with SIGTERM and reaps it; SIGKILL when it does not end in time.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The folder's own code root (not one that `extra_env` put in its place).
  const std::filesystem::path& code_root() const { return code_root_; }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string log() const;

 private:
  TempDir dir_;
  std::filesystem::path code_root_;
  std::filesystem::path log_path_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace qm::testing

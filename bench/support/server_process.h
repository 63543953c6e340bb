/*
 * Starts a server on a port chosen beforehand and talks HTTP to it over a plain blocking socket.
 * `ServerProcess` takes a port from `free_port`, hands it to the child through `VELDMARK_BIND` and
 * returns from its constructor once a TCP connect succeeds. A `Client` is then opened on `port()`
 * and sends its calls one after another on that connection. `percentile` reduces the collected
 * timings to one figure. Failures to start or to connect are thrown, not returned.
 */
#pragma once
// The real quillmere-server as a child process for the benchmarks that measure
// it from outside (its memory among them): isolated folders in a temporary
// directory, 127.0.0.1 on a free port, stopped with SIGTERM at the end. And a
// blocking keep-alive HTTP client over one socket.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bench {

namespace fs = std::filesystem;

inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0, which asks the kernel to pick an unused one; `getsockname` then
  // reads back which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The server binary beside this build's bench folder.
inline fs::path server_binary() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "server" /
         "quillmere-server";
}

// Owns the child from fork to wait: the destructor blocks until the server has exited, so its
// files can be removed or reused afterwards.
class ServerProcess {
 public:
  // `env` adds to (and overrides) the isolated environment.
  explicit ServerProcess(const fs::path& root, std::map<std::string, std::string> env = {})
      : root_(root), port_(free_port()) {
    fs::create_directories(root / "home");
    fs::create_directories(root / "code");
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
        {"VELDMARK_LOG", "warn"},
        {"VELDMARK_BIND", "127.0.0.1:" + std::to_string(port_)},
    };
    // The child's environment is cleared before it is filled from `vars`, so PATH has to be
    // carried over by hand.
    if (const char* path = std::getenv("PATH")) vars["PATH"] = path;
    // After the defaults, so that the caller's values replace them. Changing the port in
    // `VELDMARK_BIND` would leave the loop below, and `port()`, on the old one.
    for (auto& [k, v] : env) vars[k] = v;
    const std::string binary = server_binary().string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::clearenv();
      for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
      ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once it answers.
    for (int i = 0; i < 600; ++i) {
      // A refused connect throws, which leads to a pause and a new socket; 600 tries with 50 ms
      // pauses wait at least 30 seconds. A successful connect shows only that the port accepts
      // connections, since no request is sent.
      try {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket s(io);
        s.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
        return;
      } catch (...) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    throw std::runtime_error("the server did not start: " + binary);
  }
  ~ServerProcess() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  fs::path artifacts() const { return root_ / "data/artifacts"; }

  // A field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS").
  long status_kib(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      // Position 0 anchors the match to the line's start, and `atol` stops at the unit after the
      // number.
      if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
  }

 private:
  fs::path root_;
  // Set before the constructor's body runs, which needs it for the bind address.
  std::uint16_t port_;
  pid_t pid_ = -1;
};

// One keep-alive connection; a request at a time.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    // Turns off Nagle's algorithm, so small writes are not held back and counted in the measured
    // times.
    socket_.set_option(boost::asio::ip::tcp::no_delay(true));
  }
  struct Reply {
    int status = 0;
    std::string body;
  };
  // Blocks until the whole response has been read. An HTTP error status comes back in `Reply`; a
  // broken connection throws.
  Reply call(boost::beast::http::verb method, const std::string& target,
             const std::string& body = "", const std::string& type = "application/json") {
    namespace http = boost::beast::http;
    // 11 is HTTP/1.1, where a connection stays open by default.
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "localhost");
    if (!body.empty()) {
      req.set(http::field::content_type, type);
      req.body() = body;
      // Sets Content-Length from the body, so it must come after the body is assigned.
      req.prepare_payload();
    }
    http::write(socket_, req);
    http::response<http::string_body> res;
    // The buffer outlives the call because a read may take in bytes beyond this response, and the
    // next read has to start with them.
    http::read(socket_, buffer_, res);
    return {static_cast<int>(res.result_int()), std::move(res.body())};
  }
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  boost::beast::flat_buffer& buffer() { return buffer_; }

 private:
  // Declared before `socket_`, which is built on it and must be destroyed first.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// Takes a copy, so sorting leaves the caller's samples in order; no samples give 0. `p` must lie
// in 0..1.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The index is cut down, not interpolated: for 20 samples, 0.99 * 19 = 18.81 picks index 18, the
  // second largest.
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace bench

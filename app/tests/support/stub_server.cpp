/*
 * Serves canned routes and a folder of files over loopback HTTP. One thread runs the accept loop
 * in run and gives each served connection a worker, which reads a request, records it and writes
 * what answer picks. The mutex mu_ guards the mode, the recorded requests and the held sockets,
 * which the test's thread also touches. Stopping goes through the wake pipe, which every waiting
 * thread polls beside its socket. Routes are called on worker threads without the lock, so they
 * may run at the same time as each other and the test.
 */
#include "tests/support/stub_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qm::desktop::testing {
namespace {

std::string reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

std::string typeOf(const std::filesystem::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::optional<std::string> readWhole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A request declaring more than this many bytes (67108864) is still recorded and answered, but
// with an empty body.
constexpr std::size_t kBodyLimit = 64 * 1024 * 1024;

// Matches whole path segments: "/api" accepts "/api", "/api/x" and "/api?x" but not "/apiary".
bool startsWithSegment(const std::string& path, const std::string& root) {
  return path == root || path.starts_with(root + "/") || path.starts_with(root + "?");
}

void writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

StubServer::StubServer(std::filesystem::path folder, Route route)
    : folder_(std::move(folder)), route_(std::move(route)) {
  listen();
}

StubServer::~StubServer() { stop(); }

std::string StubServer::origin() const { return "http://localhost:" + std::to_string(port_); }

void StubServer::listen() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Connections of an earlier run can linger in TIME_WAIT on this port; without SO_REUSEADDR they
  // could make the bind after a restart fail.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("stub server cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // With port 0 the kernel chooses one. Keeping the number it chose makes restart bind the same
  // port, so origin stays valid for a page already loaded.
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // The listener now belongs to run, which closes it on the way out.
  thread_ = std::thread([this, fd, wake = wake_[0]] { run(fd, wake); });
}

void StubServer::stop() {
  // Makes a second stop harmless, such as the destructor's after an explicit one.
  if (!thread_.joinable()) return;
  // Nobody reads this byte, so the pipe stays readable and the single write wakes the accept loop
  // and all workers.
  const char byte = 1;
  (void)!::write(wake_[1], &byte, 1);
  // The join must come before the pipe is closed, because the threads poll it until they end;
  // after it, no thread can add to held_ either.
  thread_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
  wake_[0] = wake_[1] = -1;
  std::lock_guard lock(mu_);
  for (int fd : held_) ::close(fd);
  held_.clear();
}

void StubServer::restart() {
  stop();
  listen();
}

std::vector<StubRequest> StubServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t StubServer::heldConnections() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

void StubServer::reset() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void StubServer::setMode(Mode mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
  // Clients left waiting by hold see their connection end once serving resumes; a change to
  // another mode leaves them held.
  if (mode == Mode::serve) {
    for (int fd : held_) ::close(fd);
    held_.clear();
  }
}

void StubServer::run(int listener, int wake) {
  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before the listener, so a queue of new connections cannot delay stopping.
    if (fds[1].revents) break;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Mode mode;
    {
      // The mode is read once per connection; a later setMode does not affect one already handed
      // to a worker.
      std::lock_guard lock(mu_);
      mode = mode_;
    }
    if (mode == Mode::hold) {
      std::lock_guard lock(mu_);
      held_.push_back(fd);
      continue;
    }
    if (mode == Mode::close) {
      ::close(fd);
      continue;
    }
    if (mode == Mode::reset) {
      // Lingering on with a time of zero makes close send a reset instead of an orderly end.
      linger off{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
      ::close(fd);
      continue;
    }
    // A connection may open early and send its request late (or never).
    workers_.emplace_back([this, fd, wake] {
      serve(fd, wake);
      ::close(fd);
    });
  }
  // Workers still waiting for a request see the wake byte and return, so these joins do not depend
  // on the clients.
  for (auto& worker : workers_) worker.join();
  workers_.clear();
  ::close(listener);
}

namespace {

// Appends what the peer sent next; false once it closed, failed or the server
// is stopping (a byte on `wake`).
bool readSome(int fd, int wake, std::string& into) {
  char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents) return false;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
}

}  // namespace

void StubServer::serve(int fd, int wake) {
  // One request per connection; the reply closes it.
  std::string head;
  // The limit is tested before each read, so the head can pass it by up to 4095 bytes. It may also
  // already hold the start of the body.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    if (!readSome(fd, wake, head)) return;
  }
  StubRequest request;
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);
  std::istringstream first(line);
  first >> request.method >> request.path;
  // getline strips only the newline, so the blank line that ends the head reads as a lone carriage
  // return.
  while (std::getline(lines, line) && line != "\r") {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Names are stored in lower case, so routes and the length lookup below must use that form.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    if (name == "user-agent") request.userAgent = value;
    request.headers.emplace_back(name, value);
  }
  // The body follows the head; a request with a length is read whole.
  std::size_t length = 0;
  // A repeated length header leaves the last one in force, and a value that is not a number counts
  // as 0.
  for (const auto& [name, value] : request.headers) {
    if (name == "content-length") length = std::strtoull(value.c_str(), nullptr, 10);
  }
  if (length > 0 && length <= kBodyLimit) {
    // Body bytes that arrived with the head count towards the length: with 10 declared and 4
    // already here, 6 more are awaited.
    request.body = head.substr(head.find("\r\n\r\n") + 4);
    while (request.body.size() < length) {
      if (!readSome(fd, wake, request.body)) return;
    }
  }
  {
    // Recorded before the reply is built, so a test that has received the reply will find its
    // request in requests().
    std::lock_guard lock(mu_);
    requests_.push_back(request);
  }
  const StubResponse response = answer(request);
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                    reasonOf(response.status) + "\r\nContent-Type: " + response.contentType +
                    "\r\nContent-Length: " + std::to_string(response.body.size()) +
                    "\r\nCache-Control: no-store\r\nConnection: close\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  // A HEAD reply still states the length of the body it leaves out.
  if (request.method != "HEAD") out += response.body;
  writeAll(fd, out);
  ::shutdown(fd, SHUT_WR);
}

// The route has the first word and may decline by returning nothing; then come files under
// /assets, and for other pages index.html.
StubResponse StubServer::answer(const StubRequest& request) const {
  if (route_) {
    if (auto routed = route_(request)) return *routed;
  }
  StubResponse missing{404, "text/plain; charset=utf-8", "not found", {}};
  if (folder_.empty()) return missing;
  std::string path = request.path.substr(0, request.path.find_first_of("?#"));
  if (startsWithSegment(path, "/assets")) {
    if (path.find("..") != std::string::npos) return missing;
    // The leading slash has to go: joining an absolute path would replace folder_.
    // "/assets/app.js?v=2" thus becomes "assets/app.js" under it.
    const auto file = folder_ / path.substr(1);
    if (auto body = readWhole(file)) return {200, typeOf(file), *body, {}};
    return missing;
  }
  // Unrouted calls to these get a 404, where falling through would hand the caller an HTML page.
  if (startsWithSegment(path, "/api") || startsWithSegment(path, "/ws") ||
      startsWithSegment(path, "/workstream-files")) {
    return missing;
  }
  // A path such as "/settings" gets the index page, leaving it to the page's script to interpret
  // the address.
  if (auto body = readWhole(folder_ / "index.html")) return {200, typeOf("index.html"), *body, {}};
  return missing;
}

}  // namespace qm::desktop::testing

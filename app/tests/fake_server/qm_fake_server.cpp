// qm-fake-server: a stand-in for quillmere-server in the supervisor's tests.
//
// It follows the plan file named by QM_FAKE_SERVER_PLAN, one line per launch
// (the n-th start of any copy reads line n; a count beside the plan says which
// start this is). A line is a verb and options:
//
//   exit <status> [after=<s>]      end with that status, after <s> seconds
//   serve [options]                answer on VELDMARK_BIND until SIGTERM:
//     after=<s>                      wait that long before listening
//     ok= ready= degraded= pid= runtime= repos= repos_unavailable=
//     oldest_command_secs=           health fields; a comma list gives one
//                                    value per reply, the last one repeating;
//                                    "-" leaves the field out, pid=self (the
//                                    default) is this process, %XX decodes
//     status=<n>                     the health reply's status (200), per reply
//     answers=<n>                    after n replies, accept and stay silent
//     silent                         accept and never answer
//     ignore-term                    SIGTERM is recorded and ignored
//     repos-file=<path>              GET /api/repos answers that file's bytes
//
// Each start writes <plan>.launch-<n>: its argv, working folder, standard
// streams, the descriptors open at its very start, its pid and parent, and its
// environment; then what happened (signals, replies). Without a plan line it
// exits with status 2.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

volatile sig_atomic_t g_terms = 0;
void onTerm(int) { g_terms = g_terms + 1; }

std::string g_record;

void record(const std::string& line) {
  const int fd = ::open(g_record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string out = line + "\n";
  [[maybe_unused]] auto n = ::write(fd, out.data(), out.size());
  ::close(fd);
}

// The descriptors open now, but the one listing them.
std::string openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return "?";
  const int own = ::dirfd(dir);
  std::string list;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    if (!list.empty()) list += ",";
    list += e->d_name;
  }
  ::closedir(dir);
  return list;
}

std::string linkOf(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n < 0 ? "?" : std::string(buf, static_cast<size_t>(n));
}

// This start's number, counting every start that read the plan.
int takeLaunchNumber(const std::string& plan) {
  const std::string path = plan + ".count";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  ::flock(fd, LOCK_EX);
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  const int number = (n > 0 ? std::atoi(buf) : 0) + 1;
  const std::string text = std::to_string(number);
  [[maybe_unused]] auto w = ::pwrite(fd, text.data(), text.size(), 0);
  ::close(fd);
  return number;
}

std::string percentDecoded(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<std::string> split(const std::string& s, char by) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, by)) out.push_back(part);
  if (!s.empty() && s.back() == by) out.push_back("");
  return out;
}

struct Plan {
  std::string verb;
  std::map<std::string, std::string> options;
  std::vector<std::string> words;
};

Plan parse(const std::string& line) {
  Plan p;
  std::istringstream in(line);
  in >> p.verb;
  for (std::string w; in >> w;) {
    const auto eq = w.find('=');
    if (eq == std::string::npos) {
      p.words.push_back(w);
      p.options[w] = "";
    } else {
      p.options[w.substr(0, eq)] = w.substr(eq + 1);
    }
  }
  return p;
}

void pause(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The value of a per-reply field for reply `index`, nothing when left out.
std::optional<std::string> fieldFor(const Plan& plan, const std::string& name, std::size_t index) {
  const auto it = plan.options.find(name);
  if (it == plan.options.end()) return std::nullopt;
  const auto values = split(it->second, ',');
  if (values.empty()) return std::nullopt;
  const std::string v = values[std::min(index, values.size() - 1)];
  if (v == "-") return std::nullopt;
  return percentDecoded(v);
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string healthBody(const Plan& plan, std::size_t index) {
  std::string body = "{";
  const auto add = [&](const std::string& key, const std::string& json) {
    if (body.size() > 1) body += ",";
    body += quoted(key) + ":" + json;
  };
  add("ok", fieldFor(plan, "ok", index).value_or("true"));
  add("version", quoted("2.0.0"));
  if (auto v = fieldFor(plan, "ready", index)) add("ready", *v);
  if (auto v = fieldFor(plan, "degraded", index)) add("degraded", "[" + quoted(*v) + "]");
  const auto pid = plan.options.count("pid") ? fieldFor(plan, "pid", index) : std::string("self");
  if (pid) add("pid", *pid == "self" ? std::to_string(::getpid()) : *pid);
  const auto runtime =
      plan.options.count("runtime") ? fieldFor(plan, "runtime", index) : std::string("native");
  if (runtime) add("runtime", quoted(*runtime));
  for (const char* key : {"repos", "repos_unavailable", "oldest_command_secs"}) {
    if (auto v = fieldFor(plan, key, index)) add(key, *v);
  }
  return body + "}";
}

void answer(int fd, int status, const std::string& body) {
  const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Service Unavailable";
  const std::string reply =
      "HTTP/1.1 " + std::to_string(status) + " " + reason +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  std::size_t sent = 0;
  while (sent < reply.size()) {
    const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
}

std::string readRequest(int fd) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  return request;
}

int listenOn(const std::string& bind) {
  const auto colon = bind.rfind(':');
  if (colon == std::string::npos) return -1;
  const std::string host = bind.substr(0, colon);
  const int port = std::atoi(bind.c_str() + colon + 1);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    record(std::string("bind failed\t") + std::strerror(errno));
    ::close(fd);
    return -2;
  }
  ::listen(fd, 64);
  return fd;
}

int serve(const Plan& plan) {
  pause(std::atof(plan.options.count("after") ? plan.options.at("after").c_str() : "0"));
  const char* bind = std::getenv("VELDMARK_BIND");
  const int listener = listenOn(bind ? bind : "");
  if (listener == -2) return 3;  // as the server: the address is in use
  if (listener < 0) return 101;
  record("listening\t" + std::string(bind));
  const bool silent = plan.options.count("silent") > 0;
  const long answers =
      plan.options.count("answers") ? std::atol(plan.options.at("answers").c_str()) : -1;
  const bool ignoreTerm = plan.options.count("ignore-term") > 0;
  std::vector<int> held;  // connections accepted and never answered
  std::size_t replies = 0;
  int termsSeen = 0;
  for (;;) {
    while (termsSeen < g_terms) {
      ++termsSeen;
      record("signal\tSIGTERM");
      if (!ignoreTerm) return 0;
    }
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) continue;  // a signal: looked at above
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (silent || (answers >= 0 && static_cast<long>(replies) >= answers)) {
      held.push_back(fd);
      continue;
    }
    const std::string request = readRequest(fd);
    const std::string target = request.substr(
        request.find(' ') + 1, request.find(' ', request.find(' ') + 1) - request.find(' ') - 1);
    if (target == "/api/health") {
      const auto status = fieldFor(plan, "status", replies);
      answer(fd, status ? std::atoi(status->c_str()) : 200, healthBody(plan, replies));
      record("reply\t" + std::to_string(replies));
      ++replies;
    } else if (target == "/api/repos" && plan.options.count("repos-file")) {
      std::ifstream in(plan.options.at("repos-file"), std::ios::binary);
      std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      answer(fd, 200, body);
    } else {
      answer(fd, 404, R"({"detail":"not found","kind":"not_found"})");
    }
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // First, before anything opens a descriptor of its own.
  const std::string fds = openDescriptors();
  const char* planPath = std::getenv("QM_FAKE_SERVER_PLAN");
  if (!planPath) return 2;
  const int number = takeLaunchNumber(planPath);
  g_record = std::string(planPath) + ".launch-" + std::to_string(number);

  std::string args = "argv";
  for (int i = 0; i < argc; ++i) args += std::string("\t") + argv[i];
  record(args);
  char cwd[4096];
  record(std::string("cwd\t") + (::getcwd(cwd, sizeof cwd) ? cwd : "?"));
  record("stdin\t" + linkOf("/proc/self/fd/0"));
  record("stdout\t" + linkOf("/proc/self/fd/1"));
  record("stderr\t" + linkOf("/proc/self/fd/2"));
  record("fds\t" + fds);
  record("pid\t" + std::to_string(::getpid()));
  record("ppid\t" + std::to_string(::getppid()));
  for (char** e = environ; e && *e; ++e) record(std::string("env\t") + *e);

  struct sigaction sa {};
  sa.sa_handler = onTerm;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);

  std::ifstream plan(planPath);
  std::string line;
  for (int i = 0; i < number && std::getline(plan, line);) ++i;
  if (!plan) {
    record("no plan line");
    return 2;
  }
  const Plan p = parse(line);
  record("plan\t" + line);
  if (p.verb == "exit") {
    pause(std::atof(p.options.count("after") ? p.options.at("after").c_str() : "0"));
    const int status = p.words.empty() ? 0 : std::atoi(p.words[0].c_str());
    record("exit\t" + std::to_string(status));
    return status;
  }
  if (p.verb == "serve") return serve(p);
  record("unknown verb");
  return 2;
}

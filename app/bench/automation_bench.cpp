// Times the automation endpoint and weighs the app. Run it on a display with a
// session bus, for example:
//   xvfb-run -a -s "-screen 0 1920x1200x24" dbus-run-session -- automation_bench [calls]
// It starts the app (fresh folders in /tmp, the fixture front-end, the real
// server) and reports:
//   latency: median and 95th percentile of `calls` (default 100) requests each of
//            "state", "eval" (return 1+1) and "snapshot", beside the same number
//            of plain GET /api/health requests to the server, the floor of one
//            loopback HTTP exchange;
//   memory:  the proportional set size (smaps_rollup) of the app and of its
//            WebKit processes with one and with two fixture windows;
//   closing: how long after a window closes its web process is gone;
//   floods:  the app's proportional set size and the token-holder's "state"
//            latency while 1,000 connections send nothing, and while 150 send
//            a header that never ends (reconnecting when dropped), beside the
//            app's size before them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/reserved_port.h"
#include "tests/support/driver_client.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using qm::desktop::testing::DriverClient;

namespace {

// A file that cannot be opened gives an empty string, so a process that ends while its /proc
// entries are read shows up as missing text and raises no error.
std::string readFile(const fs::path& file) {
  std::ifstream in(file);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Polls `done` every 20 ms until it holds or `limit` passes.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the limit, so a condition that came true during the final 20 ms sleep
  // still counts.
  return done();
}

// Starts args[0], which must be a path since posix_spawn does not search PATH, with exactly the
// variables in env. The strings are copied because the call takes mutable pointers, and the copies
// must not change once their data() is taken. Gives -1 when the start fails; otherwise the caller
// has to wait for the child.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> a = args, e = env;
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

// Finds direct children only, by reading the parent id out of every numeric folder in /proc.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readFile(e.path() / "stat");
    // The command name stands in parentheses and may itself hold spaces or parentheses, so parsing
    // starts after the last one. From "42 (a) b) S 7 ..." the rest is "S 7 ...", which gives state
    // S and parent 7.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

std::string commOf(pid_t pid) {
  std::string comm = readFile("/proc/" + std::to_string(pid) + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// Pss in KiB from smaps_rollup.
long pssOf(pid_t pid) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  for (std::string line; std::getline(in, line);) {
    // The colon keeps out the longer keys such as Pss_Anon. stol skips the padding and stops
    // before the unit.
    if (line.starts_with("Pss:")) return std::stol(line.substr(4));
  }
  return 0;
}

std::vector<pid_t> webProcesses(pid_t app) {
  std::vector<pid_t> out;
  for (pid_t c : childrenOf(app)) {
    // The kernel keeps 15 characters of a command name, so WebKitWebProcess appears without its
    // last letter.
    if (commOf(c).starts_with("WebKitWebProces")) out.push_back(c);
  }
  return out;
}

// Proportional sizes can be added up across processes, because each shared page is divided among
// those that map it. Plain resident sizes would count such pages several times.
void reportMemory(const char* label, pid_t app) {
  long webkit = 0;
  std::string parts;
  for (pid_t c : childrenOf(app)) {
    const std::string comm = commOf(c);
    if (!comm.starts_with("WebKit")) continue;
    webkit += pssOf(c);
    parts += " " + comm + "=" + std::to_string(pssOf(c) / 1024) + "MiB";
  }
  std::printf("memory %-12s app %6.1f MiB  webkit %6.1f MiB  total %6.1f MiB  (%s )\n", label,
              static_cast<double>(pssOf(app)) / 1024.0, static_cast<double>(webkit) / 1024.0,
              static_cast<double>(pssOf(app) + webkit) / 1024.0, parts.c_str());
}

struct Stats {
  double median = 0, p95 = 0;
};

// Takes the list by value, so sorting leaves the caller's order alone. With 100 times the median
// is the one at index 50 and p95 the one at index 95; an empty list gives zeros.
Stats stats(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return {};
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

// A failed call keeps its time in the list, so the median and p95 have to be read beside the
// failed count.
void timeCalls(const char* label, int calls, const std::function<bool()>& call) {
  std::vector<double> ms;
  int failed = 0;
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    if (!call()) ++failed;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const Stats s = stats(ms);
  std::printf("latency %-16s median %7.2f ms  p95 %7.2f ms  (%d calls, %d failed)\n", label,
              s.median, s.p95, calls, failed);
}

// The app's size and the token-holder's latency over `seconds` of a flood.
void measureFlood(const char* label, pid_t app, const DriverClient& client, int seconds,
                  long idleKiB) {
  long largest = 0;
  std::vector<double> ms;
  int failed = 0;
  // Four rounds a second, each a 250 ms pause and one call, so 5 seconds make 20 samples and slow
  // answers stretch the run. A peak between two samples is not seen.
  for (int i = 0; i < seconds * 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    largest = std::max(largest, pssOf(app));
    const auto t0 = Clock::now();
    // No answer becomes a null json, whose "ok" is not true, so it counts as a failure without
    // throwing.
    if (client.op("state").value_or(json())["ok"] != true) ++failed;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const Stats s = stats(ms);
  std::printf(
      "flood %-22s app at most %6.1f MiB (%+6.1f MiB over idle)  state median %7.2f ms  max "
      "%7.2f ms  (%zu calls, %d failed)\n",
      label, static_cast<double>(largest) / 1024.0,
      static_cast<double>(largest - idleKiB) / 1024.0, s.median,
      ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()), ms.size(), failed);
}

void floods(pid_t app, std::uint16_t port, const DriverClient& client) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // The 1,000 quiet sockets need more descriptors than the usual soft limit leaves room for. The
  // hard limit caps the request, and processes spawned later inherit the new value.
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
  ::setrlimit(RLIMIT_NOFILE, &files);
  const long idle = pssOf(app);
  std::printf("flood %-22s app %6.1f MiB\n", "none (idle)", static_cast<double>(idle) / 1024.0);

  std::vector<int> quiet;
  for (int i = 0; i < 1000; ++i) {
    // Connections that fail are left out, and the label printed below tells how many really stood
    // open.
    const int fd = client.connected();
    if (fd >= 0) quiet.push_back(fd);
  }
  measureFlood(("1000 idle (" + std::to_string(quiet.size()) + " open)").c_str(), app, client, 5,
               idle);
  // The quiet connections are closed before the second flood starts, so the two loads do not
  // overlap.
  for (int fd : quiet) ::close(fd);

  std::atomic<bool> stop{false};
  // The sender runs beside the measuring thread and borrows this function's locals, so it has to
  // be joined before the function returns.
  std::thread senders([&] {
    std::vector<int> peers(150, -1);
    // The blank line that would end the header is left out on purpose.
    const std::string start = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string pad = "X-Pad: " + std::string(65'536, 'p') + "\r\n";
    while (!stop) {
      for (int& fd : peers) {
        if (fd < 0) {
          fd = client.connected();
          if (fd >= 0) ::send(fd, start.data(), start.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          continue;
        }
        // Without blocking, a peer whose buffer is full is passed over until the next round and
        // cannot hold up the others. A short send may cut the line anywhere, yet no blank line
        // arises, since the next send starts with X-Pad again.
        const ssize_t n = ::send(fd, pad.data(), pad.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          ::close(fd);
          // Any other error means the connection is lost; -1 makes the next round open a new one.
          fd = -1;
        }
      }
    }
    for (int fd : peers) {
      if (fd >= 0) ::close(fd);
    }
  });
  measureFlood("150 endless headers", app, client, 5, idle);
  stop = true;
  senders.join();
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 100;
  char pattern[] = "/tmp/qm-automation-bench-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  const int serverPort = qm::testing::port_held_for_process();
  // This is the app's whole environment; apart from the names copied below, nothing is inherited.
  // The home and XDG folders lie under root, which keeps the user's own settings out of the run.
  std::vector<std::string> env = {
      "HOME=" + (root / "home").string(),
      "XDG_DATA_HOME=" + (root / "xdg-data").string(),
      "XDG_CONFIG_HOME=" + (root / "xdg-config").string(),
      "XDG_CACHE_HOME=" + (root / "xdg-cache").string(),
      "XDG_STATE_HOME=" + (root / "xdg-state").string(),
      "VELDMARK_APP_DATA=" + (root / "run").string(),
      "VELDMARK_APP_TRACE=1",
      "VELDMARK_APP_PORT=" + std::to_string(serverPort),
      "VELDMARK_APP_DRIVER_PORT=0",
      "VELDMARK_STATIC_DIR=" QM_FIXTURE_FRONT_END,
      "SHELL=/bin/true",
      "PATH=/usr/bin:/bin",
  };
  for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "GDK_BACKEND",
                           "NO_AT_BRIDGE", "WEBKIT_DISABLE_COMPOSITING_MODE"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  const pid_t app = spawn({QM_APP_BINARY}, env);
  if (app < 0) {
    std::fprintf(stderr, "could not start the app\n");
    return 1;
  }
  int port = 0;
  waitFor(
      [&] {
        std::istringstream trace(readFile(root / "run/supervisor-trace.log"));
        for (std::string line; std::getline(trace, line);) {
          const auto at = line.find("\tdriver\tlistening on ");
          // The text searched for is 21 characters long, so the number starts right after it.
          // While the trace is missing or lacks the line, port stays 0 and the wait goes on.
          if (at != std::string::npos) port = std::stoi(line.substr(at + 21));
        }
        return port != 0;
      },
      std::chrono::seconds(60));
  const DriverClient client(static_cast<std::uint16_t>(port),
                            DriverClient::tokenOf(root / "run").value_or(""));
  // A port of 0 means the wait ran out, and the test stops there before the client is used.
  if (!port || !client.waitUntilReady()) {
    std::fprintf(stderr, "the app did not come up\n");
    ::kill(app, SIGKILL);
    return 1;
  }

  // Connection: close makes the server end each exchange, so every call pays for a new connection.
  const std::string health =
      "GET /api/health HTTP/1.1\r\nHost: localhost:" + std::to_string(serverPort) +
      "\r\nConnection: close\r\n\r\n";
  const DriverClient server(static_cast<std::uint16_t>(serverPort), "");
  timeCalls("server health", calls, [&] {
    const auto r = server.raw(health);
    return r && r->starts_with("HTTP/1.1 200");
  });
  timeCalls("state", calls, [&] { return client.op("state").value_or(json())["ok"] == true; });
  timeCalls("eval", calls, [&] {
    // Comparing the value with 2 shows that the script really ran in the page.
    return client.op("eval", {{"js", "return 1+1"}}).value_or(json())["value"] == 2;
  });
  // Pictures go only into the run's own folders.
  const std::string picture = (root / "run/snapshot.png").string();
  timeCalls("snapshot", calls, [&] {
    return client.op("snapshot", {{"path", picture}}).value_or(json())["ok"] == true;
  });

  reportMemory("one window", app);
  // The floods come after the one-window figure and before the second window opens, so their idle
  // size is that of one window.
  floods(app, static_cast<std::uint16_t>(port), client);
  // This second process is expected to end by itself while the first app shows the new window;
  // waitpid blocks until it does.
  const pid_t second = spawn({QM_APP_BINARY, "--new-window"}, env);
  int status = 0;
  ::waitpid(second, &status, 0);
  const bool two = waitFor(
      [&] {
        const json s = client.state();
        // The size is checked before index 1 is read, since the second window may not be listed
        // yet.
        return s.is_object() && s["windows"].size() == 2 && s["windows"][1]["loaded"] == true;
      },
      std::chrono::seconds(60));
  if (!two) std::fprintf(stderr, "the second window did not load\n");
  reportMemory("two windows", app);

  // The list must be taken before the close, as a process that has gone can no longer be found in
  // /proc.
  const std::vector<pid_t> before = webProcesses(app);
  // The clock starts before the request, so its round trip is part of the reported time.
  const auto closing = Clock::now();
  client.op("menu", {{"path", {"File", "Close"}}, {"window", 1}});
  std::set<pid_t> gone;
  const bool ended = waitFor(
      [&] {
        for (pid_t p : before) {
          // Signal 0 delivers nothing and only tests whether the process exists. A process that
          // has ended but is not yet reaped still counts as existing, so the time includes the
          // app's own wait for it. The 20 ms polling adds its step as well.
          if (::kill(p, 0) != 0) gone.insert(p);
        }
        return !gone.empty();
      },
      std::chrono::seconds(10));
  const double after = std::chrono::duration<double>(Clock::now() - closing).count();
  if (ended) {
    std::printf(
        "closing one window ended its web process after %.2f s (%zu web processes before)\n", after,
        before.size());
  } else {
    std::printf("closing one window ended no web process within 10 s (%zu before)\n",
                before.size());
  }
  reportMemory("after close", app);

  // The app must have ended before its folders are removed, or it could still be writing into
  // them.
  client.op("quit");
  ::waitpid(app, &status, 0);
  std::error_code ec;
  // With an error code a failed removal does not throw, and the printed results stand.
  fs::remove_all(root, ec);
  return 0;
}

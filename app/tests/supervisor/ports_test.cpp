// The supervisor's real ports: the HTTP client against scripted sockets, the
// launcher against the fake server and other real programs, the process
// inspector against running processes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "core/supervisor/beast_prober.h"
#include "core/supervisor/linux_processes.h"
#include "support/free_port.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tests/supervisor/real_rig.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::testing::eventually;
using qm::testing::kPatience;

// Accepts one connection on 127.0.0.1 and hands it to `behave` on a thread.
class OneConnection {
 public:
  // The kernel picks the port: sin_port stays 0 for bind(), and getsockname() overwrites addr with
  // the address really in use. The thread starts last because it reads listener_. Since listen()
  // has already run by then, a client may connect before accept4() is reached and simply waits in
  // the backlog.
  explicit OneConnection(std::function<void(int)> behave) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    ::listen(listener_, 4);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, behave = std::move(behave)] {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      behave(fd);
      ::close(fd);
    });
  }
  // Shutting the listener down wakes an accept4() that no client ever reached, which then returns
  // an error and ends the thread. Once a connection was accepted, join() waits for `behave`
  // instead, so a `behave` must end by itself or when the client closes.
  ~OneConnection() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Returns everything up to and including the blank line that ends the headers, or the partial text
// if the peer closes first. The search covers the whole text each time, so a terminator split over
// two reads is still found.
std::string readRequest(int fd) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  return request;
}

void sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a client that has hung up into an error return; without it
    // SIGPIPE would end the whole test process. A short send is continued from `sent`.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Keeps a connection open and silent. If `behave` returned instead, OneConnection would close the
// socket and the client would see a close rather than a time-out.
void waitForClose(int fd) {
  char buf[256];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

// The length is computed from the body, so response(503, "{}") announces 2 bytes. The reason
// phrase is only a placeholder.
std::string response(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Makes the callback interface synchronous. The test's own wait, kPatience, is separate from
// `timeout`, which is the prober's limit under test.
HttpOutcome get(BeastProber& prober, int port, std::chrono::nanoseconds timeout = 5s,
                std::size_t limit = Prober::kHealthBodyLimit) {
  std::promise<HttpOutcome> result;
  prober.get(port, "/api/health", timeout, limit,
             [&result](HttpOutcome o) { result.set_value(std::move(o)); });
  // Taking the future after the call is fine even if the outcome is already there: the promise
  // keeps it.
  auto future = result.get_future();
  if (future.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "no outcome";
    return HttpOutcome::failed("no outcome");
  }
  return future.get();
}

TEST(BeastProber, SortsWhatHappensOnThePortIntoReplyFreeAndOther) {
  using K = HttpOutcome::Kind;
  // A body as long as the limit must still pass; the case that adds one "x" to it must fail. The
  // limit is therefore inclusive.
  const std::string mib(Prober::kHealthBodyLimit, 'x');
  struct Case {
    const char* name;
    std::function<void(int)> behave;
    K kind;
    int status;
  };
  // What separates closed from failed is whether a whole status line arrived. A connection that
  // ends before that, even after "HTTP/1.1 20", is closed; one that ends after "HTTP/1.1 200
  // OK\r\n", or that speaks something other than HTTP, is failed. Status is 0 for both.
  const Case cases[] = {
      {"a reply", [](int fd) { readRequest(fd), sendAll(fd, response(200, R"({"ok":true})")); },
       K::reply, 200},
      {"503", [](int fd) { readRequest(fd), sendAll(fd, response(503, "{}")); }, K::reply, 503},
      {"a body of exactly 1 MiB", [&](int fd) { readRequest(fd), sendAll(fd, response(200, mib)); },
       K::reply, 200},
      {"a body over 1 MiB", [&](int fd) { readRequest(fd), sendAll(fd, response(200, mib + "x")); },
       K::failed, 0},
      {"closed before answering", [](int fd) { readRequest(fd); }, K::closed, 0},
      {"reset",
       [](int fd) {
         readRequest(fd);
         // Lingering for zero seconds makes the close() that OneConnection does next send a reset
         // instead of an orderly end of stream.
         const linger hard{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
       },
       K::closed, 0},
      {"closed inside the status line", [](int fd) { readRequest(fd), sendAll(fd, "HTTP/1.1 20"); },
       K::closed, 0},
      {"closed after a status line",
       [](int fd) { readRequest(fd), sendAll(fd, "HTTP/1.1 200 OK\r\n"); }, K::failed, 0},
      {"another protocol", [](int fd) { readRequest(fd), sendAll(fd, "SSH-2.0-x\r\n\r\n"); },
       K::failed, 0},
      {"cut inside the body",
       [](int fd) {
         // Nine bytes are announced and two are sent, so the reply has a good status but can't be
         // completed.
         readRequest(fd), sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab");
       },
       K::failed, 0},
  };
  // One prober serves all the cases in turn, so a broken exchange must leave nothing behind that
  // changes the next outcome.
  BeastProber prober;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneConnection server(c.behave);
    const auto outcome = get(prober, server.port());
    EXPECT_EQ(outcome.kind, c.kind) << outcome.error;
    EXPECT_EQ(outcome.status, c.status);
  }
}

TEST(BeastProber, AsksForThePathOfLoopbackAndTimesOutTheWholeRequest) {
  BeastProber prober;
  std::string request;
  {
    OneConnection server([&](int fd) {
      // Stored before the answer is sent, so the text is complete by the time get() hands back
      // that answer.
      request = readRequest(fd);
      sendAll(fd, response(200, R"({"ok":true})"));
    });
    const auto outcome = get(prober, server.port());
    EXPECT_EQ(outcome.body, R"({"ok":true})");
    EXPECT_TRUE(request.starts_with("GET /api/health HTTP/1.1\r\n")) << request;
    EXPECT_NE(request.find("Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"),
              std::string::npos);
    EXPECT_NE(request.find("Connection: close\r\n"), std::string::npos);
  }
  {
    // Accepts and answers one byte at a time, too slowly for the time-out: the
    // limit bounds the whole request, not each read.
    OneConnection server([](int fd) {
      readRequest(fd);
      // The status line arrives but the headers never end, and the socket stays open. Only the 300
      // ms limit can finish this request.
      sendAll(fd, "HTTP/1.1 200 OK\r\n");
      waitForClose(fd);
    });
    const auto outcome = get(prober, server.port(), 300ms);
    EXPECT_EQ(outcome.kind, HttpOutcome::Kind::failed);
    EXPECT_EQ(outcome.error, "timed out");
  }
  {
    // Here not even a status line comes. An accepted connection without an answer is failed, not
    // closed, so a hanging server isn't taken for a free port.
    OneConnection server([](int fd) { waitForClose(fd); });
    EXPECT_EQ(get(prober, server.port(), 300ms).kind, HttpOutcome::Kind::failed);
  }
  qm::testing::ClosedPort closed;
  EXPECT_EQ(get(prober, closed.port()).kind, HttpOutcome::Kind::closed) << "refused";
  // Port numbers outside 1 to 65535 are failures as well, kept apart from the refused connection
  // above.
  EXPECT_EQ(get(prober, 0).kind, HttpOutcome::Kind::failed);
  EXPECT_EQ(get(prober, 70000).kind, HttpOutcome::Kind::failed);
}

// --- launcher ---

struct LaunchRig {
  // `dir` has to stay the first member, because the plan, the working directory and the log path
  // are initialised from it. One rig serves one launch: `ended` can be fulfilled only once.
  qm::testing::TempDir dir;
  testing::FakePlan plan{dir / "plan"};
  fs::path cwd = dir / "support";
  fs::path log = dir / "server.log";
  PosixLauncher launcher;
  std::promise<Termination> ended;

  // The working directory must exist before a launch, which otherwise fails with "No such file or
  // directory".
  LaunchRig() { fs::create_directories(cwd); }
  std::map<std::string, std::string> environment() const {
    // ODD carries a second "=", a space and a tab to show that values pass through unsplit and
    // unquoted; EMPTY shows that a variable without a value isn't dropped.
    return {{"QM_FAKE_SERVER_PLAN", plan.path().string()},
            {"ODD", "a=b c\td"},
            {"EMPTY", ""},
            {"VELDMARK_BIND", "127.0.0.1:0"}};
  }
  Launcher::Result launch(const fs::path& program = QM_FAKE_SERVER) {
    // The parent's descriptor is closed as soon as launch() returns, so the launcher must have
    // given the log to the child by then.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    auto result = launcher.launch({program, environment(), cwd, out},
                                  [this](Termination t) { ended.set_value(t); });
    ::close(out);
    return result;
  }
  // Call it once per rig, since a promise gives out its future a single time. The -1 returned on a
  // time-out is no possible exit status, so the caller's comparison fails too.
  Termination end() {
    auto f = ended.get_future();
    if (f.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "the child did not end";
      return {Termination::Reason::exit, -1};
    }
    return f.get();
  }
};

TEST(PosixLauncher, StartsTheProgramWithExactlyWhatItWasGivenAndNothingElseOpen) {
  LaunchRig rig;
  rig.plan.write({"exit 0"});
  // Descriptors of the app that lack close-on-exec must not reach the server.
  const int stray = ::open("/dev/null", O_RDONLY);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  const auto result = rig.launch();
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<ChildProcess>>(result));
  // Waiting for the end first means the child has written its whole record before the values are
  // read.
  EXPECT_EQ(rig.end().status, 0);
  ::close(stray), ::close(pipefd[0]), ::close(pipefd[1]);

  EXPECT_EQ(rig.plan.values(1, "fds"), std::vector<std::string>{"0,1,2"});
  // The program's path is argv[0] and nothing follows it.
  EXPECT_EQ(rig.plan.values(1, "argv"), std::vector<std::string>{QM_FAKE_SERVER});
  EXPECT_EQ(rig.plan.values(1, "cwd"), std::vector<std::string>{rig.cwd.string()});
  EXPECT_EQ(rig.plan.values(1, "stdin"), std::vector<std::string>{"/dev/null"});
  EXPECT_EQ(rig.plan.values(1, "stdout"), std::vector<std::string>{rig.log.string()});
  EXPECT_EQ(rig.plan.values(1, "stderr"), std::vector<std::string>{rig.log.string()});
  // Comparing whole maps also catches extra variables, such as those of the test process leaking
  // into the child.
  EXPECT_EQ(rig.plan.environment(1), rig.environment());
  EXPECT_EQ(rig.plan.values(1, "ppid"), std::vector<std::string>{std::to_string(::getpid())})
      << "spawned directly, no shell between";
}

TEST(PosixLauncher, ReportsExitStatusesAndSignalsAndSignalsOnlyItsOwnChild) {
  struct Case {
    const char* plan;
    int signal;  // sent once the child runs; 0: none
    Termination end;
  };
  // SIGKILL can't be caught, so it shows up as a signal end. The fake handles SIGTERM and leaves
  // with 0, so that case is an ordinary exit although a signal was sent.
  const Case cases[] = {
      {"exit 0", 0, {Termination::Reason::exit, 0}},
      {"exit 6", 0, {Termination::Reason::exit, 6}},
      {"serve", SIGKILL, {Termination::Reason::signal, SIGKILL}},
      {"serve", SIGTERM, {Termination::Reason::exit, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.plan) + " " + std::to_string(c.signal));
    LaunchRig rig;
    rig.plan.write({c.plan});
    auto result = rig.launch();
    auto child = std::get<std::shared_ptr<ChildProcess>>(result);
    if (c.signal) {
      // The fake's handler is in place once it recorded its plan line.
      ASSERT_TRUE(eventually([&] { return !rig.plan.values(1, "plan").empty(); }));
      child->signal(c.signal);
    }
    const Termination end = rig.end();
    EXPECT_EQ(end.reason, c.end.reason);
    EXPECT_EQ(end.status, c.end.status);
    // Checked without waiting: once the end is reported, the handle must already know it and the
    // process must be gone.
    EXPECT_FALSE(child->running());
    EXPECT_TRUE(qm::testing::process_ended(child->pid()));
    child->signal(SIGKILL);  // through the pidfd of a reaped child: reaches nobody
  }
}

TEST(PosixLauncher, ReapsOnlyItsOwnChild) {
  LaunchRig rig;
  rig.plan.write({"exit 0"});
  // Another child of this process, ended but not yet waited for, as the login
  // shell capture's child may be.
  pid_t other = -1;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  char* envp[] = {nullptr};
  ASSERT_EQ(::posix_spawn(&other, "/bin/true", nullptr, nullptr, argv, envp), 0);
  // This only looks at the process and doesn't reap it, so `other` remains a zombie while the
  // launcher deals with its own child.
  ASSERT_TRUE(eventually([&] { return qm::testing::process_ended(other); }));
  rig.launch();
  rig.end();
  int status = 0;
  // If the launcher had waited for any child at all, this one would be gone and waitpid() would
  // return -1.
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), other) << "still ours to reap";
}

TEST(PosixLauncher, AProgramThatCannotBeStartedGivesTheSystemsReason) {
  LaunchRig rig;
  const fs::path plain = rig.dir / "not-executable";
  // The file is written without an execute bit, which is what makes the system refuse it.
  qm::testing::write_file(plain, "#!/bin/sh\n");
  struct Case {
    fs::path program;
    fs::path cwd;
    const char* reason;
  };
  // A missing program and a missing working directory give the same text, because the system
  // reports the same error for both.
  const Case cases[] = {
      {rig.dir / "missing", rig.cwd, "No such file or directory"},
      {plain, rig.cwd, "Permission denied"},
      {QM_FAKE_SERVER, rig.dir / "no-such-folder", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program.string() + " in " + c.cwd.string());
    // The failure comes back from launch() itself as a string, so the end callback has nothing to
    // do here.
    const auto result =
        rig.launcher.launch({c.program, {}, c.cwd, STDERR_FILENO}, [](Termination) {});
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), c.reason);
  }
}

// --- inspector ---

TEST(ProcInspector, ReadsAProcessesNameParentAndStartingEnvironmentAndPinsIt) {
  LaunchRig rig;
  // The copy gives the process a file name of the test's choosing and can be deleted later without
  // touching the built fake.
  const fs::path copy = rig.dir / "quillmere-server";
  fs::copy_file(QM_FAKE_SERVER, copy);
  rig.plan.write({"serve"});
  auto env = rig.environment();
  // Deliberately not the real parent's pid, so a mix-up between the variable and the parent read
  // from the system would show.
  env["VELDMARK_PARENT_PID"] = "12345";
  const int out = ::open(rig.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  auto result = rig.launcher.launch({copy, env, rig.cwd, out},
                                    [&](Termination t) { rig.ended.set_value(t); });
  ::close(out);
  auto child = std::get<std::shared_ptr<ChildProcess>>(result);
  ASSERT_TRUE(eventually([&] { return !rig.plan.values(1, "plan").empty(); }));

  ProcInspector inspector;
  const pid_t pid = child->pid();
  EXPECT_EQ(inspector.executableName(pid), "quillmere-server");
  EXPECT_EQ(inspector.parentPid(pid), ::getpid());
  EXPECT_EQ(inspector.environmentValue(pid, "VELDMARK_PARENT_PID"), "12345");
  // A name that is only the beginning of another variable's name must not match it.
  EXPECT_EQ(inspector.environmentValue(pid, "VELDMARK_PARENT"), std::nullopt);
  EXPECT_EQ(inspector.environmentValue(pid, "ODD"), "a=b c\td");
  // A rebuild replaces the file under a running server.
  fs::remove(copy);
  // Linux adds " (deleted)" to the /proc link of a removed executable; the name has to come back
  // without it.
  EXPECT_EQ(inspector.executableName(pid), "quillmere-server");

  // Signals go through the pinned handle instead of the bare number, which the system may give to
  // another process after the end.
  auto pinned = inspector.pin(pid);
  ASSERT_TRUE(pinned);
  EXPECT_FALSE(pinned->exited());
  EXPECT_TRUE(pinned->signal(SIGTERM));
  EXPECT_TRUE(eventually([&] { return pinned->exited(); }));
  EXPECT_EQ(rig.end().status, 0);
  EXPECT_FALSE(pinned->signal(SIGTERM)) << "an ended process is never signalled again";

  // These lookups go by number again and expect nothing, so they come after rig.end() has seen the
  // launcher report the end.
  EXPECT_FALSE(inspector.executableName(pid));
  EXPECT_FALSE(inspector.parentPid(pid));
  EXPECT_FALSE(inspector.pin(pid));
  // For kill(), 0 means the caller's own process group and -1 every process it may signal, so
  // neither may be pinned.
  EXPECT_FALSE(inspector.pin(0));
  EXPECT_FALSE(inspector.pin(-1));
}

TEST(ProcInspector, TheParentIsReadAfterTheLastParenthesisOfTheCommandName) {
  EXPECT_EQ(parentPidFromStat("123 (quillmere-server) S 77 123 123 0"), 77);
  // A command name may contain spaces and parentheses. After the last ")" come the state R and the
  // parent 1; counting from the first ")" would take "b)" for the state.
  EXPECT_EQ(parentPidFromStat("123 (a) b) (c) R 1 5"), 1);
  EXPECT_EQ(parentPidFromStat("123 (x"), std::nullopt);
  EXPECT_EQ(parentPidFromStat(""), std::nullopt);
}

}  // namespace
}  // namespace qm::desktop

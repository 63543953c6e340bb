/*
 * Checks what run_blocking gives the handler that awaits it, and what becomes of a job once nobody
 * waits for it. Results and exceptions are compared first, then the job's cancel flag. The last
 * two tests run a git child that would sleep for an hour, abandon the wait, once by cancelling the
 * awaiting coroutine and once by closing the client's connection, and expect the child to end.
 * BLOCKING_INFLIGHT is shared by the whole process, so each test sees it back at zero before it
 * finishes.
 */
#include "api/blocking.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/verb.hpp>
#include <fstream>
#include <future>
#include <thread>

#include "git/command.h"
#include "http/http_server.h"
#include "http/responses.h"
#include "http/router.h"
#include "http/service.h"
#include "os/child_run.h"
#include "runtime/job_flags.h"
#include "runtime/runtime.h"
#include "sqlite/sqlite_error.h"
#include "support/http_client.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace qm::api {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Blocks the calling thread until the task ends, so it belongs on the test's thread with the
// runtime already started. get() rethrows what the task threw, which the error cases rely on.
template <class T>
T run_on(runtime::Runtime& rt, asio::awaitable<T> task) {
  return asio::co_spawn(rt.io(), std::move(task), asio::use_future).get();
}

using qm::testing::eventually;

// A real git child that stays busy: a shell alias that records its process id
// and sleeps. The shell is git's child, in git's process group.
os::Command slow_git(const std::filesystem::path& pid_file) {
  os::Command c;
  c.program = "git";
  // Git hands an alias that begins with "!" to a shell. `$$` is that shell's process id, and exec
  // keeps the id, so the recorded process is the sleeping one.
  c.args = {"-c", "alias.slow=!echo $$ > '" + pid_file.string() + "'; exec sleep 3600", "slow"};
  c.cwd = pid_file.parent_path();
  return c;
}

// Gives 0 while the file is missing or still empty; the shell creates it before echo writes the
// id, so callers poll for a value above 0.
pid_t read_pid(const std::filesystem::path& pid_file) {
  std::ifstream in(pid_file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

TEST(RunBlocking, ResultsAndErrorsComeBackAsTheHandlerExpects) {
  runtime::Runtime rt(2);
  rt.start();
  EXPECT_EQ(run_on(rt, run_blocking([] { return 41 + 1; })), 42);
  run_on(rt, run_blocking([] {}));

  struct Case {
    const char* what;
    std::function<void()> job;
    ApiError::Kind kind;
    std::string text;
  };
  // An ApiError and a git failure keep their text, a locked database gets a fixed one, and any
  // other exception is prefixed with "worker task failed: ".
  const Case cases[] = {
      {"an ApiError passes unchanged", [] { throw ApiError::conflict("stale revision"); },
       ApiError::Kind::Conflict, "stale revision"},
      {"a locked database is the busy error",
       [] { throw sqlite::SqliteError(SQLITE_BUSY, "database is locked"); }, ApiError::Kind::Busy,
       "the database is busy, please retry"},
      {"a failed git run is a git error",
       [] { throw git::GitError(git::GitError::Kind::Failed, "fatal: bad revision"); },
       ApiError::Kind::Git, "fatal: bad revision"},
      {"anything else ended the job without a result",
       [] { throw std::logic_error("index out of range"); }, ApiError::Kind::Internal,
       "worker task failed: index out of range"},
  };
  for (const auto& c : cases) {
    try {
      run_on(rt, run_blocking(c.job));
      ADD_FAILURE() << c.what << ": no error";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.what;
      EXPECT_EQ(e.text(), c.text) << c.what;
    }
  }
  // Jobs that threw must have left the count as well.
  EXPECT_EQ(BLOCKING_INFLIGHT.load(), 0u);
}

// The mechanism is tested in runtime/; here, that a request job has the options a
// handler relies on: a flag of its own, counted in BLOCKING_INFLIGHT.
TEST(RunBlocking, ARequestJobHasAFlagOfItsOwnAndIsCounted) {
  runtime::Runtime rt(2);
  rt.start();
  std::promise<void> release;
  auto gate = release.get_future().share();
  // Held at the gate so that the count can be seen at 1. The flag is read after the release, while
  // the caller still waits, and so must be unset.
  auto job = [gate] {
    gate.wait();
    auto flag = runtime::current_cancel_flag();
    return flag.has_value() && !flag->is_set();
  };
  auto seen = asio::co_spawn(rt.io(), run_blocking(job), asio::use_future);
  ASSERT_TRUE(eventually([] { return BLOCKING_INFLIGHT.load() == 1; }));
  release.set_value();
  EXPECT_TRUE(seen.get());
  EXPECT_EQ(BLOCKING_INFLIGHT.load(), 0u);
}

TEST(RunBlocking, AnAbandonedWaitStopsTheJobsChildAndTheJobStillEnds) {
  using namespace asio::experimental::awaitable_operators;
  testing::TempDir dir;
  const auto pid_file = dir / "child.pid";
  runtime::Runtime rt(2);
  rt.start();
  std::atomic<bool> saw_cancel{false};
  auto job = [&saw_cancel, pid_file] {
    try {
      os::run_process(slow_git(pid_file), 120, true);
    } catch (const os::ProcessError& e) {
      // Any other kind of process error leaves this false and fails the test at the end.
      saw_cancel = e.kind() == os::ProcessError::Kind::Cancelled;
    }
  };
  const auto started = std::chrono::steady_clock::now();
  // The closure is a temporary, but run_on blocks within the same full expression, so its captures
  // outlive the coroutine that uses them.
  run_on(rt, [&job, pid_file]() -> asio::awaitable<void> {
    asio::steady_timer deadline(co_await asio::this_coro::executor);
    // Polls every 20 ms until the id is written, so the wait is abandoned only when the child
    // really runs.
    auto child_started = [&]() -> asio::awaitable<void> {
      while (read_pid(pid_file) == 0) {
        deadline.expires_after(20ms);
        co_await deadline.async_wait(asio::use_awaitable);
      }
    };
    // `||` ends with the first branch to succeed and cancels the other. Index 1 means
    // child_started won, so run_blocking was the one cancelled.
    auto r = co_await (run_blocking(job) || child_started());
    EXPECT_EQ(r.index(), 1u) << "the child ended on its own";
  }());
  // Far below the child's 3600 seconds: the abandoned wait did not sit out the sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1min);
  const pid_t child = read_pid(pid_file);
  ASSERT_GT(child, 0);
  // The job may outlive its awaiter and writes to saw_cancel by reference, so its end is awaited
  // before the value is read.
  EXPECT_TRUE(eventually([] { return BLOCKING_INFLIGHT.load() == 0; }));
  EXPECT_TRUE(saw_cancel.load());
  EXPECT_TRUE(eventually([child] { return qm::testing::process_ended(child); }));
}

// The same through the real HTTP frame: a client that disconnects while its
// request runs a git child.
TEST(RunBlocking, AClientThatGoesAwayGetsItsGitChildKilled) {
  testing::TempDir dir;
  const auto pid_file = dir / "child.pid";
  runtime::Runtime rt(4);
  http::Router router;
  router.api(boost::beast::http::verb::get, "/test/slow-git", [pid_file](http::RequestContext&) {
    // The path is a parameter and not a capture, because the coroutine frame keeps its own copy of
    // a parameter while the temporary closure is gone once the call returns.
    return [](std::filesystem::path pid_path) -> asio::awaitable<http::HttpResponse> {
      auto job = [pid_path] {
        try {
          os::run_process(slow_git(pid_path), 120, true);
        } catch (const os::ProcessError&) {
        }
      };
      co_await run_blocking(std::move(job));
      co_return http::text_response(boost::beast::http::status::ok, "done");
    }(pid_file);
  });
  auto server = std::make_shared<http::HttpServer>(
      std::make_shared<http::Service>(std::move(router), std::vector<std::string>{}));
  asio::ip::tcp::acceptor acceptor(rt.io());
  // Port 0 lets the system pick a free port, which is read back after the bind.
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(ep.protocol());
  acceptor.bind(ep);
  acceptor.listen();
  const auto port = acceptor.local_endpoint().port();
  auto served = asio::co_spawn(
      rt.io(),
      [](std::shared_ptr<http::HttpServer> s, asio::ip::tcp::acceptor& a) -> asio::awaitable<void> {
        // The awaitable given to serve lasts far longer than the test, so the serving is expected
        // to end through stop() below.
        asio::steady_timer never(co_await asio::this_coro::executor, 24h);
        auto forever = [](asio::steady_timer& t) -> asio::awaitable<void> {
          co_await t.async_wait(asio::use_awaitable);
        };
        co_await s->serve(a, forever(never));
      }(server, acceptor),
      asio::use_future);
  rt.start();

  qm::testing::HttpConnection client(port);
  // The route was registered as "/test/slow-git" through router.api and is reached under "/api".
  client.send(qm::testing::request_text("GET", "/api/test/slow-git"));
  ASSERT_TRUE(eventually([&] { return read_pid(pid_file) > 0; }));
  const pid_t child = read_pid(pid_file);
  EXPECT_EQ(BLOCKING_INFLIGHT.load(), 1u);
  // No reply has been read, so the closed connection is all that tells the server to give the
  // request up.
  client.close();

  EXPECT_TRUE(eventually([child] { return qm::testing::process_ended(child); }));
  EXPECT_TRUE(eventually([] { return BLOCKING_INFLIGHT.load() == 0; }));
  // Stopped while the runtime still runs, since serve needs the loop to finish; `served` also
  // refers to the acceptor on this stack.
  server->stop();
  EXPECT_EQ(served.wait_for(10s), std::future_status::ready);
  rt.stop();
}

}  // namespace
}  // namespace qm::api

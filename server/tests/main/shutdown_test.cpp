// The shutdown trigger in-process (parent watch, the id's reading, the forced
// exit) and, in child processes, its signal handling.
#include "main/shutdown.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "http/http_server.h"
#include "http/router.h"
#include "http/service.h"
#include "runtime/runtime.h"
#include "support/log_capture.h"
#include "support/process_state.h"
#include "support/wait.h"

namespace qm::main {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ParentPid, ReadsOnlyAPlainUnsigned32BitNumber) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"4242", 4242},
      {"  4242\t", 4242},
      {"+17", 17},
      {"\u00a0\u20037\u3000", 7},  // Unicode white space around the digits
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"-5", std::nullopt},
      {"12a", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"1 2", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_parent_pid(text), want) << text;
}

// A trigger running on `rt` whose forced exit only records when it came.
struct Trigger {
  std::future<void> done;
  std::shared_future<Clock::time_point> forced_at;
  std::shared_ptr<std::atomic<int>> checks;
  Clock::time_point started;
};

Trigger start_trigger(runtime::Runtime& rt, std::optional<std::string> parent_pid) {
  auto forced = std::make_shared<std::promise<Clock::time_point>>();
  auto checks = std::make_shared<std::atomic<int>>(0);
  ShutdownOptions options;
  options.forced_exit_after = 300ms;
  options.parent_check_interval = 50ms;
  options.parent_pid_text = std::move(parent_pid);
  options.forced_exit = [forced] { forced->set_value(Clock::now()); };
  options.on_parent_checked = [checks] { ++*checks; };
  Trigger t{{}, forced->get_future().share(), checks, Clock::now()};
  t.done =
      boost::asio::co_spawn(rt.io(), shutdown_signal(std::move(options)), boost::asio::use_future);
  return t;
}

TEST(ShutdownSignal, AParentIdThatIsNotOurParentStopsAtOnceAndArmsTheForcedExit) {
  testing::LogCapture log;
  runtime::Runtime rt(2);
  rt.start();
  auto t = start_trigger(rt, "4294967295");
  ASSERT_EQ(t.done.wait_for(testing::kPatience), std::future_status::ready);
  t.done.get();
  ASSERT_EQ(t.forced_at.wait_for(testing::kPatience), std::future_status::ready);
  EXPECT_GE(t.forced_at.get() - t.started, 300ms) << "the forced exit waits its delay";
  EXPECT_EQ(t.checks->load(), 0) << "the first check already found the parent gone";
  const auto out = log.text();
  EXPECT_NE(out.find(" WARN the app that started this server has exited\n"), std::string::npos)
      << out;
}

// A crashed or killed app: its end wakes the watch at once. With a check only
// once an hour, and the parent id still reading as the app's afterwards, only
// the watch on the app's own descriptor can complete the trigger.
TEST(ShutdownSignal, TheParentsEndIsSeenAtOnceNotAtTheNextCheck) {
  testing::LogCapture log;
  runtime::Runtime rt(2);
  rt.start();
  pid_t app = -1;
  char program[] = "sleep", seconds[] = "600";
  char* argv[] = {program, seconds, nullptr};
  ASSERT_EQ(::posix_spawnp(&app, "sleep", nullptr, nullptr, argv, environ), 0);
  auto checks = std::make_shared<std::atomic<int>>(0);
  ShutdownOptions options;
  options.parent_check_interval = 1h;
  options.parent_pid_text = std::to_string(app);
  options.current_parent = [app] { return app; };
  options.on_parent_checked = [checks] { ++*checks; };
  options.start_thread = [](std::function<void()>) {};
  auto done =
      boost::asio::co_spawn(rt.io(), shutdown_signal(std::move(options)), boost::asio::use_future);
  ASSERT_TRUE(testing::eventually([&] { return checks->load() >= 1; }));
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout) << "the app still runs";

  ASSERT_EQ(::kill(app, SIGKILL), 0);
  ASSERT_EQ(done.wait_for(testing::kPatience), std::future_status::ready)
      << "the trigger waited for the next check";
  done.get();
  EXPECT_EQ(checks->load(), 1);
  int status = 0;
  EXPECT_EQ(::waitpid(app, &status, 0), app);
  const auto out = log.text();
  EXPECT_NE(out.find(" WARN the app that started this server has exited\n"), std::string::npos)
      << out;
  rt.stop();
}

// Each trigger has looked at least once (the real parent several times, one
// interval apart) and found no reason to stop.
TEST(ShutdownSignal, OurRealParentOrNoUsableIdKeepsWaiting) {
  runtime::Runtime rt(2);
  rt.start();
  auto parent = start_trigger(rt, std::to_string(::getppid()));
  std::vector<Trigger> unusable;
  for (const char* id : {"-1", "12a", ""}) unusable.push_back(start_trigger(rt, id));
  ASSERT_TRUE(testing::eventually([&] { return parent.checks->load() >= 3; }));
  for (auto& t : unusable) {
    ASSERT_TRUE(testing::eventually([&] { return t.checks->load() >= 1; }));
  }
  EXPECT_GE(Clock::now() - parent.started, 100ms) << "the checks come one interval apart";
  for (auto* t : {&parent, &unusable[0], &unusable[1], &unusable[2]}) {
    EXPECT_EQ(t->done.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(t->forced_at.wait_for(0s), std::future_status::timeout);
  }
  for (auto& t : unusable) {
    EXPECT_EQ(t.checks->load(), 1) << "without an id there is nothing to look at again";
  }
  rt.stop();
}

// No thread can be made for the forced exit: the stop still reaches the
// server, which stops serving (only without the four-second bound).
TEST(ShutdownSignal, AForcedExitThreadThatCannotStartStillStopsServing) {
  testing::LogCapture log;
  runtime::Runtime rt(2);
  rt.start();
  auto service = std::make_shared<http::Service>(http::Router(), std::vector<std::string>{});
  http::HttpServer server(service);
  boost::asio::ip::tcp::acceptor acceptor(
      rt.io(), {boost::asio::ip::make_address("127.0.0.1"), std::uint16_t{0}});
  ShutdownOptions options;
  options.parent_pid_text = "4294967295";  // not our parent: the stop starts at once
  options.start_thread = [](std::function<void()>) {
    throw std::system_error(EAGAIN, std::generic_category());
  };
  auto serve = [&]() -> boost::asio::awaitable<void> {
    co_await server.serve(acceptor, shutdown_signal(std::move(options)));
  };
  auto serving = boost::asio::co_spawn(rt.io(), serve, boost::asio::use_future);
  if (serving.wait_for(testing::kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "serving did not stop";
    server.stop();
  }
  serving.get();
  rt.stop();
  const auto out = log.text();
  EXPECT_NE(out.find(" ERROR failed to spawn thread: Resource temporarily unavailable (os error " +
                     std::to_string(EAGAIN) + "); the stop has no time bound\n"),
            std::string::npos)
      << out;
}

// Signals go to a child process: a handler installed in the test process would
// stay for the rest of the run. A signal is sent only once the trigger catches
// it; before that its default action would end the child.
[[noreturn]] void wait_for_the_forced_exit() {
  for (;;) ::pause();  // work that never ends; only the forced exit ends it
}

TEST(ShutdownSignalDeathTest, SigtermStopsAndASecondOneIsSwallowedUntilTheForcedExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        runtime::Runtime rt(2);
        rt.start();
        ShutdownOptions options;
        options.forced_exit_after = 500ms;
        options.parent_pid_text = "";
        auto done = boost::asio::co_spawn(rt.io(), shutdown_signal(std::move(options)),
                                          boost::asio::use_future);
        if (!testing::eventually(
                [] { return testing::signal_caught(SIGTERM) && testing::signal_caught(SIGINT); })) {
          std::_Exit(2);
        }
        if (done.wait_for(0s) == std::future_status::ready) std::_Exit(3);
        ::kill(::getpid(), SIGTERM);
        if (done.wait_for(testing::kPatience) != std::future_status::ready) std::_Exit(4);
        ::kill(::getpid(), SIGTERM);  // swallowed
        ::kill(::getpid(), SIGINT);   // swallowed
        wait_for_the_forced_exit();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ShutdownSignalDeathTest, SigintStopsToo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        runtime::Runtime rt(2);
        rt.start();
        ShutdownOptions options;
        options.parent_pid_text = "";
        options.forced_exit = [] { std::_Exit(7); };
        options.forced_exit_after = 100ms;
        auto done = boost::asio::co_spawn(rt.io(), shutdown_signal(std::move(options)),
                                          boost::asio::use_future);
        if (!testing::eventually([] { return testing::signal_caught(SIGINT); })) std::_Exit(2);
        ::kill(::getpid(), SIGINT);
        if (done.wait_for(testing::kPatience) != std::future_status::ready) std::_Exit(4);
        wait_for_the_forced_exit();
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace qm::main

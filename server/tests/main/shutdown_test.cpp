// The shutdown trigger in-process (parent watch, the id's reading, the forced
// exit) and, in child processes, its signal handling.
#include "main/shutdown.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <future>
#include <thread>

#include "runtime/log.h"
#include "runtime/runtime.h"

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

struct Trigger {
  std::future<void> done;
  std::shared_ptr<std::atomic<bool>> forced;
  Clock::time_point started;
};

Trigger start_trigger(runtime::Runtime& rt, std::optional<std::string> parent_pid) {
  auto forced = std::make_shared<std::atomic<bool>>(false);
  ShutdownOptions options;
  options.forced_exit_after = 300ms;
  options.parent_check_interval = 50ms;
  options.parent_pid_text = std::move(parent_pid);
  options.forced_exit = [forced] { *forced = true; };
  Trigger t{{}, forced, Clock::now()};
  t.done =
      boost::asio::co_spawn(rt.io(), shutdown_signal(std::move(options)), boost::asio::use_future);
  return t;
}

TEST(ShutdownSignal, AParentIdThatIsNotOurParentStopsAtOnceAndArmsTheForcedExit) {
  ::testing::internal::CaptureStdout();
  logging::init(std::nullopt);
  runtime::Runtime rt(2);
  rt.start();
  auto t = start_trigger(rt, "4294967295");
  ASSERT_EQ(t.done.wait_for(5s), std::future_status::ready);
  t.done.get();
  EXPECT_FALSE(t.forced->load()) << "the forced exit waits its delay";
  for (int i = 0; i < 300 && !t.forced->load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(t.forced->load());
  EXPECT_GE(Clock::now() - t.started, 300ms);
  logging::flush();
  const auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" WARN the app that started this server has exited\n"), std::string::npos)
      << out;
}

TEST(ShutdownSignal, OurRealParentOrNoUsableIdKeepsWaiting) {
  runtime::Runtime rt(2);
  rt.start();
  const std::optional<std::string> ids[] = {std::to_string(::getppid()), "-1", "12a", ""};
  std::vector<Trigger> triggers;
  for (const auto& id : ids) triggers.push_back(start_trigger(rt, id));
  std::this_thread::sleep_for(500ms);
  for (auto& t : triggers) {
    EXPECT_EQ(t.done.wait_for(0s), std::future_status::timeout);
    EXPECT_FALSE(t.forced->load());
  }
  rt.stop();
}

// Signals go to a child process: a handler installed in the test process would
// stay for the rest of the run.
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
        std::this_thread::sleep_for(200ms);
        if (done.wait_for(0s) == std::future_status::ready) std::_Exit(3);
        ::kill(::getpid(), SIGTERM);
        if (done.wait_for(5s) != std::future_status::ready) std::_Exit(4);
        ::kill(::getpid(), SIGTERM);       // swallowed
        ::kill(::getpid(), SIGINT);        // swallowed
        std::this_thread::sleep_for(10s);  // work that never ends; the forced exit ends it
        std::_Exit(5);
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
        std::this_thread::sleep_for(200ms);
        ::kill(::getpid(), SIGINT);
        if (done.wait_for(5s) != std::future_status::ready) std::_Exit(4);
        std::this_thread::sleep_for(10s);
        std::_Exit(5);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace qm::main

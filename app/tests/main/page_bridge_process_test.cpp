// The page bridge inside the real app: a page of the real server logs an
// error at load, and the record lands in the isolated run's page.log; the web
// storage lives in the isolated folder.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>

#include "support/temp_dir.h"
#include "support/wait.h"
#include "tests/main/app_run.h"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using qm::testing::eventually;
using testing::AppRun;
using testing::runningServer;
using testing::waitWithin;

TEST(PageBridgeProcess, APagesConsoleErrorReachesTheRunsPageLog) {
  AppRun run;
  const std::filesystem::path log = run.data / "logs/page.log";
  const pid_t app = run.start({run.page("/r/logged?fixture-error=wired%20through")});
  ASSERT_GT(runningServer(run, app), 0) << run.trace();
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return std::filesystem::exists(log, ec) &&
           qm::testing::read_file(log).find("message: wired through") != std::string::npos;
  })) << run.trace();
  const std::string text = qm::testing::read_file(log);
  EXPECT_NE(text.find(" kind: console.error\n  message: wired through\n  url: " +
                      run.page("/r/logged?fixture-error=wired%20through") + "\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(std::filesystem::is_directory(run.data / "support/webkit"));

  run.activate("quit");
  const auto status = waitWithin(app, 30s);
  ASSERT_TRUE(status) << "the app did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

}  // namespace
}  // namespace qm::desktop

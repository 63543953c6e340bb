// The test switches, the trace and the own-page rule together in the real app:
// an isolated run on the real server and the fixture front-end, launched with
// addresses of its own server written in several forms and one of another port.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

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
using Groups = testing::TabGroups;

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Each line: the time with three decimals, a category of lower-case words, a
// message; the file ends with its last line's line feed. Gives the lines'
// times, which stay within a day of now.
std::vector<double> wellFormedTimes(const std::string& trace) {
  std::vector<double> times;
  EXPECT_TRUE(trace.empty() || trace.back() == '\n');
  const std::regex line("^([0-9]+\\.[0-9]{3})\t[a-z]+(-[a-z]+)*\t[^\n]*$");
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::istringstream in(trace);
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(text, m, line)) << text;
    if (m.empty()) continue;
    times.push_back(std::stod(m[1].str()));
    EXPECT_LT(std::abs(times.back() - now), 86400.0) << text;
  }
  return times;
}

TEST(OwnPageProcess, LaunchAddressesOfTheOwnServerBecomeTabsAndAnotherPortGoesToTheDesktop) {
  AppRun run;
  int other = testing::freePort();
  while (other == run.port) other = testing::freePort();
  const std::string port = std::to_string(run.port);
  const std::string foreign = "http://127.0.0.1:" + std::to_string(other) + "/r/three";
  const pid_t app = run.start({"http://127.0.0.1:" + port + "/r/one?x=1#f",
                               "http://LOCALHOST:" + port + "/r/two", foreign});
  ASSERT_GT(runningServer(run, app), 0) << run.trace();
  ASSERT_TRUE(eventually([&] {
    const auto pages = run.traced("page");
    return has(pages, "committed /r/one") && has(pages, "committed /r/two");
  })) << run.trace();
  ASSERT_TRUE(eventually([&] { return has(run.traced("desktop"), "open-url " + foreign); }))
      << run.trace();
  quit(run, app);

  const auto pages = run.traced("page");
  EXPECT_FALSE(has(pages, "committed /r/three")) << run.trace();
  EXPECT_FALSE(has(pages, "committed /")) << "the launch addresses replace the home window";
  EXPECT_EQ(savedTabs(run), (Groups{{run.page("/r/one?x=1#f"), run.page("/r/two")}}));
  const std::string first = run.trace();
  const auto firstTimes = wellFormedTimes(first);
  EXPECT_TRUE(std::is_sorted(firstTimes.begin(), firstTimes.end())) << first;

  // A second run on the same data folder restores the tabs and adds its lines
  // after the first run's.
  const pid_t again = run.start();
  ASSERT_GT(runningServer(run, again), 0) << run.trace();
  ASSERT_TRUE(eventually([&] {
    const auto now = run.traced("page");
    return count(now, "committed /r/one") == 2 && count(now, "committed /r/two") == 2;
  })) << run.trace();
  quit(run, again);
  const std::string both = run.trace();
  ASSERT_GT(both.size(), first.size());
  EXPECT_EQ(both.substr(0, first.size()), first) << "the first run's lines are kept as they were";
  wellFormedTimes(both);
  EXPECT_EQ(count(run.traced("desktop"), "open-url " + foreign), 1u);
  EXPECT_EQ(savedTabs(run), (Groups{{run.page("/r/one?x=1#f"), run.page("/r/two")}}));
}

}  // namespace
}  // namespace qm::desktop

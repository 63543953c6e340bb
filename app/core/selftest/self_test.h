#pragma once
// SelfTest: one run of the app's end-to-end check. It waits for the server,
// then drives the last browser window through a fixed list of checks (the home
// page renders, the bridge is there, a real click is counted once, each asked
// page shows, an edit on disk reaches the open page, a clipboard write after an
// await lands, the settings window opens, the pages raised no error), takes
// pictures, writes report.json into the output folder, logs one stderr line per
// check and quits the app.
//
// Main thread only; every wait is a sleep on the executor or an awaited
// callback of SelfTestApp, so the app keeps working while the run waits. The
// object must outlive its run task (the app keeps it until it quits).
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/executor.h"
#include "core/selftest/self_test_app.h"
#include "core/selftest/self_test_options.h"
#include "core/runtime/task.h"

namespace qm::desktop {

class SelfTest {
 public:
  using Json = nlohmann::json;

  SelfTest(std::shared_ptr<Executor> executor, SelfTestApp& app, SelfTestOptions options);

  // Makes the output folder, then runs the checks, writes the report and asks
  // the app to quit. Spawn it once.
  Task<void> run();

  const Json& report() const { return report_; }

  // The stderr line of a check: "self-test: " then "ok  " or "FAIL", the name
  // and the detail (a string as it is, anything else compact JSON, nothing
  // when absent), separated by single spaces.
  static std::string line(std::string_view name, bool ok, const std::optional<Json>& detail);

  // How long a script evaluation may take before it counts as giving nothing,
  // so a stuck page cannot hold the run.
  static constexpr std::chrono::seconds kEvaluationLimit{30};
  // How long a sent click may take to reach the page's counter. The click is
  // then given the usual half second more, so a second delivery still counts.
  static constexpr double kClickArrivalSeconds = 10;

 private:
  Task<void> execute();
  Task<std::optional<Json>> evaluate(std::shared_ptr<SelfTestBrowser> browser, std::string script);
  Task<std::optional<Json>> callAsync(std::shared_ptr<SelfTestBrowser> browser, std::string body,
                                      Json arguments);
  Task<bool> waitFor(std::shared_ptr<SelfTestBrowser> browser, std::string condition,
                     double seconds);
  Task<void> pictureOfPage(std::shared_ptr<SelfTestBrowser> browser, std::string name);
  Task<void> pictureOfLastWindow(std::string name);
  Task<std::int64_t> clickReachesPage(std::shared_ptr<SelfTestBrowser> browser);
  Task<void> visitPages(std::shared_ptr<SelfTestBrowser> browser);
  Task<void> liveEdit(std::shared_ptr<SelfTestBrowser> browser, const SelfTestLiveEdit& live);
  Task<void> clipboard(std::shared_ptr<SelfTestBrowser> browser);
  Task<void> settingsWindow();

  void check(std::string name, bool ok, std::optional<Json> detail = std::nullopt);
  std::int64_t msSince(SteadyTime start) const;
  std::string pageURL(std::string_view path) const;

  std::shared_ptr<Executor> executor_;
  SelfTestApp& app_;
  SelfTestOptions options_;
  SteadyTime start_{};
  Json checks_ = Json::array();
  Json report_ = Json::object();
};

}  // namespace qm::desktop

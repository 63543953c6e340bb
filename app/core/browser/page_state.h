#pragma once
// PageState: what keeps one browser tab on its page while the server starts,
// restarts or fails. It holds the page the tab is meant to show (`target`),
// whether a page of the local server is up (`hasLoaded`), at most one pending
// retry and the delay of the next one, and drives a PageView:
//   - a tab loads its target once the server's phase is running or external
//     (on the phase's own delivery, never inside the assignment) and while no
//     page is up and the view is idle; a tab made while the server runs loads
//     on the next loop pass;
//   - a failure that reaches the page (not a cancelled or policy one, nor one
//     outside URL loading once a page is up) shows the overlay, traces
//     "failed <domain> <code>" and retries after 1, 2, 4, 8, 15, 15, ... s;
//     a commit of an own page sets the delay back to 1 s;
//   - every load it starts gets a time-out (60 s): with no commit by then the
//     load is stopped and counts as a URL-loading failure (the view's engine
//     has no time-out of its own, and a silent server would hold a tab forever);
//   - when the phase becomes usable on another port, a target or page of the
//     former port moves to the new one (path, query and fragment kept) and
//     loads: otherwise every tab would retry a dead address for ever;
//   - the web content process ending reloads the page (or loads the target
//     when the view has no address), at most 3 times in 60 s; the next end
//     writes one page-log record and halts the tab, since a page that kills
//     its process would otherwise reload without end: no page is up any more,
//     and the overlay shows the halted panel with "Reload Page" (which, like a
//     navigation, starts over with a fresh budget);
//   - navigate() within a page that is up moves the front-end's router by a
//     history push instead of loading.
// The overlay is shown in the phases conflict and failed, otherwise exactly
// while no page is up (a halted tab has none).
//
// Main executor's thread only. Its subscriptions and timers end with close()
// or its destruction; nothing posted fires into it afterwards.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/browser/page_view.h"
#include "core/runtime/executor.h"
#include "core/runtime/published.h"
#include "core/supervisor/server_phase.h"

namespace qm::desktop {

class AppSettings;
class ServerController;

// One tab's state as the automation endpoint reports it.
struct DriverState {
  std::string title;
  std::optional<std::string> url;
  bool loaded = false;
  bool loading = false;
  bool overlayVisible = false;
  bool isKey = false;
  std::optional<std::string> firstResponder;
  double zoom = 1.0;

  // The JSON object with exactly the eight keys.
  std::string json() const;
};

class PageState {
 public:
  struct Setup {
    std::shared_ptr<Executor> executor;  // retries and time-outs
    ServerController* server = nullptr;
    AppSettings* settings = nullptr;  // the page zoom
    PageView* view = nullptr;
    std::function<void(bool shown)> showOverlay;
    // The tab halts after the crash loop, or starts over.
    std::function<void(bool halted)> showHalted;
    std::function<void(std::string_view category, std::string_view message)> trace;
    // One page-log record (the crash-loop stop).
    std::function<void(const nlohmann::json& record)> pageLog;
    std::chrono::nanoseconds pageTimeout = std::chrono::seconds(60);
  };

  static constexpr int kReloadBudget = 3;
  static constexpr std::chrono::seconds kReloadWindow{60};
  static constexpr double kLongestRetry = 15.0;

  // `url` absent: the server's home page. Subscribes at once; the phase and
  // zoom arrive on the next pass of the server's executor.
  PageState(Setup setup, const std::optional<std::string>& url);
  ~PageState();
  PageState(const PageState&) = delete;
  PageState& operator=(const PageState&) = delete;

  // --- from the view ---
  void committed();
  void failed(const LoadFailure& failure);
  // `reason`: how the process ended, in words.
  void processEnded(std::string_view reason);

  // --- from the tab ---
  void navigate(const std::string& url);
  // "Reload Page": loads the target when the view has no address, else reloads.
  void reloadPage();
  // The tab closes: nothing is loaded or delivered any more.
  void close();

  const std::string& target() const { return target_; }
  bool hasLoaded() const { return hasLoaded_; }
  bool retryScheduled() const { return retryScheduled_; }
  double retryDelay() const { return retryDelay_; }
  bool overlayShown() const { return overlayShown_; }
  bool halted() const { return halted_; }
  // The view's address when it is an own page, else the target.
  std::string currentURL() const;
  // url, loaded, loading, overlayVisible and zoom filled in.
  DriverState driverState() const;

 private:
  void phaseChanged(const ServerPhase& delivered);
  bool usable() const;
  void applyOverlay(const ServerPhase& phase);
  void loadTarget();
  void startTimer();
  void timedOut();
  void scheduleRetry();
  void retryFired();
  bool takeReload(std::string_view reason);
  void resume();
  void trace(std::string_view message) const;

  Setup setup_;
  ServerController& server_;
  PageView& view_;
  std::string target_;
  std::int64_t port_;  // the port the target and page were made for
  bool hasLoaded_ = false;
  bool retryScheduled_ = false;
  double retryDelay_ = 1.0;
  bool overlayShown_ = true;
  bool halted_ = false;
  bool closed_ = false;
  bool abandoned_ = false;  // the last load timed out and was stopped
  double zoom_ = 1.0;
  std::deque<SteadyTime> reloads_;
  TimerHandle retry_;
  TimerHandle timeout_;
  Subscription phase_;
  Subscription zoomSub_;
};

}  // namespace qm::desktop

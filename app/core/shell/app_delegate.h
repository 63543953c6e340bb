#pragma once
// AppDelegate: the app's one delegate. It drives the launch (the steps in their
// fixed order, the phase and status-item subscriptions, the restored windows),
// keeps the list of browser controllers, saves and restores the open tabs,
// turns URLs handed to the app into tabs, holds the status item, and drives the
// quit: the first request saves the tabs and stops the server, whose completion
// ends the app; a second ends it at once.
//
// It knows windows only through the WindowSystem port and reaches everything
// that is not its own through Steps, so tests run it headless over fakes and a
// virtual clock. Main executor's thread only; lives for the process.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/executor.h"
#include "core/runtime/published.h"
#include "core/shell/browser_windows.h"
#include "core/shell/status_item.h"

namespace qm::desktop {

class AppSettings;
class ServerController;

class AppDelegate {
 public:
  // What the launch and quit call outside the delegate; an empty step is skipped.
  struct Steps {
    std::function<void()> buildMenu;
    std::function<void()> ensureDirectories;
    std::function<void()> startDriver;
    std::function<void()> warmUpLoginShell;
    std::function<void()> runLegacyImport;
    std::function<void()> startServer;
    std::function<void()> refreshRepos;
    std::function<void()> offerRestore;
    std::function<void()> startUpdates;
    std::function<void()> runSelfTest;
    std::function<void()> runReportScript;
    // Ends the event loop.
    std::function<void()> quitNow;
    // Hands a URL to the system's default handler.
    std::function<void(const std::string&)> openExternally;
    std::function<void(std::string_view, std::string_view)> trace;
  };

  struct Setup {
    ServerController* server = nullptr;
    AppSettings* settings = nullptr;
    WindowSystem* windows = nullptr;
    bool isolated = false;  // test runs: no frame is saved
    StatusItemController::MakeView makeStatusView;
    Steps steps;
  };

  explicit AppDelegate(Setup setup);
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // --- life ---
  void willFinishLaunching(bool launchedAsLoginItem);
  void didFinishLaunching();
  // A quit request (app.quit, a signal, the last window).
  void quit();
  // The last visible browser window was closed: quits unless the app keeps
  // running in the background.
  void lastWindowClosed();
  // The app was launched again without URLs: shows or opens a window.
  void reopen();
  // URLs handed to the app, in order.
  void open(const std::vector<std::string>& urls);

  // --- windows and tabs ---
  // `tabbedWith` is taken by value: callers pass entries of browsers(), which this appends to.
  TabRef openBrowser(const std::optional<std::string>& url, TabRef tabbedWith = nullptr);
  void browserClosed(const BrowserTab* tab);
  void saveOpenTabs();
  void restoreWindows();
  TabRef frontBrowser() const;
  void showSomeWindow();
  // The server page at `path` in the front browser, or a new window.
  void go(std::string_view path);
  void newBrowserWindow();
  void newWindowForTab();
  void openFromStatusItem();

  const std::vector<TabRef>& browsers() const { return browsers_; }
  bool terminating() const { return terminating_; }
  bool restoring() const { return restoring_; }
  bool launchedAsLoginItem() const { return launchedAsLoginItem_; }
  const StatusItemController* statusItem() const { return statusItem_.get(); }

 private:
  void step(const std::function<void()>& fn) const {
    if (fn) fn();
  }
  void trace(std::string_view category, std::string_view message) const;

  Setup setup_;
  ServerController& server_;
  AppSettings& settings_;
  WindowSystem& windows_;
  std::vector<TabRef> browsers_;
  std::unique_ptr<StatusItemController> statusItem_;
  std::vector<Subscription> cancellables_;
  bool restoring_ = false;
  bool terminating_ = false;
  bool launchedAsLoginItem_ = false;
};

}  // namespace qm::desktop

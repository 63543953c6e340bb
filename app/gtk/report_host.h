#pragma once
// ReportHost: the problem report in the running app. It owns the one report
// (over the gdk-pixbuf codec and the libsoup upload), makes the report window
// the first time it is opened and shows it again after, and plays the report
// script of an isolated run with its pictures of the window.
//
// Opening prepares the report first (a picture of the given tab's page when
// the report is empty), then shows the window. The menu item and the page
// bridge only open; only the window's Send, or the script in an isolated run,
// sends. GTK main thread only; lives for the process.
#include <filesystem>
#include <functional>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime/executor.h"
#include "core/report/report_upload.h"
#include "core/shell/browser_windows.h"
#include "core/runtime/task.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GMenuModel GMenuModel;

namespace qm::desktop {

class AppDelegate;
class PixbufCodec;
class ReportProblem;
class ReportWindow;
class SettingsStore;
class TestHooks;

class ReportHost {
 public:
  struct Setup {
    std::shared_ptr<Executor> executor;
    GtkApplication* app = nullptr;
    const TestHooks* hooks = nullptr;
    SettingsStore* store = nullptr;
    std::filesystem::path serverLog;
    std::filesystem::path pageLog;
    // The browser list, in opening order (the script's "open" waits for the first).
    AppDelegate* delegate = nullptr;
    // The menu bar's model, for the script's "menu".
    std::function<GMenuModel*()> menuBar;
    // The site's address now; by default from the test switch or the build.
    std::function<std::optional<std::string>()> siteUrl;
    // The upload; libsoup with a 90 s limit when null.
    std::unique_ptr<ReportUploader> uploader;
    // How long a picture waits at most for the window to settle in a theme.
    std::chrono::milliseconds themeSettle{10000};
  };

  explicit ReportHost(Setup setup);
  ~ReportHost();
  ReportHost(const ReportHost&) = delete;
  ReportHost& operator=(const ReportHost&) = delete;

  ReportProblem& report() const { return *report_; }
  // The window, once it was opened.
  ReportWindow* window() const { return window_.get(); }

  Task<void> open(TabRef capturing);
  // Plays VELDMARK_APP_REPORT_SCRIPT in an isolated run; returns at once.
  void runScript();

  // Pictures of the visible report window, "<stem>-light.png" and
  // "<stem>-dark.png" in `folder`; nothing when it is not shown. The dark one
  // turns on the app-wide dark preference for its duration.
  Task<void> snapshotWindow(std::string stem, std::filesystem::path folder);
  // Whether the menu bar's "Help" menu has an item titled `title`.
  static bool helpMenuHas(GMenuModel* bar, const std::string& title);

 private:
  Task<TabRef> loadedPage();
  Task<void> openFirstPage();
  std::filesystem::path snapshotFolder() const;

  Setup setup_;
  std::unique_ptr<PixbufCodec> codec_;
  std::unique_ptr<ReportProblem> report_;
  std::unique_ptr<ReportWindow> window_;
};

}  // namespace qm::desktop

#pragma once
// The endpoint's own operations ("state", "activate", "goto", "eval", "menu",
// "snapshot", "resize", "quit") over DriverApp, the port through which they
// reach the app; the window system implements it in app_gtk and tests fake it.
// Each checks its fields, acts, and returns its success fields or raises
// Failure with its fixed text ("no window or path", "no window or js", ...).
// "goto" replies without waiting for the load; "quit" replies first and asks
// for the app's quit 0.2 s later; "snapshot" writes only inside the run's
// folders (picture_path.h). Main executor's thread only.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/automation/driver.h"
#include "core/automation/state.h"
#include "core/shell/main_menu.h"

namespace qm::desktop::automation {

struct ScriptOutcome {
  bool ok = false;
  std::string json = "null";  // the envelope evalBody() answers
  std::string error;
};

struct PictureOutcome {
  std::string size;   // "WxH"
  std::string error;  // empty on success
};

class DriverApp : public DriverWindows {
 public:
  virtual AppState state() const = 0;
  // The server's base address ("http://localhost:<port>").
  virtual std::string baseURL() const = 0;
  // Brings the app forward; with a tab that has a window, that window too.
  virtual void activate(const TabRef& tab) = 0;
  // Loads `url` in the tab's web view through its navigation policy.
  virtual void load(const TabRef& tab, const std::string& url) = 0;
  // Runs `body` as an async function in the tab's page (main frame, page world).
  virtual Task<ScriptOutcome> callAsync(TabRef tab, std::string body) = 0;
  // The menu bar as the user would see it now (the Go menu refilled).
  virtual std::vector<Menu> menuBar() = 0;
  // The item's validation and action, for the window `tab` (may be none).
  virtual bool menuEnabled(const TabRef& tab, const MenuItem& item) = 0;
  virtual void performMenuItem(const TabRef& tab, const MenuItem& item) = 0;
  // The tab's visible area as PNG at `path`.
  virtual Task<PictureOutcome> snapshot(TabRef tab, std::string path) = 0;
  // Sizes the tab's page area to width x height and centres its window; ends
  // once the page area has that size (or the window system gave up).
  virtual Task<void> resize(TabRef tab, double width, double height) = 0;
  // The app's own quit path.
  virtual void quit() = 0;
};

inline constexpr std::chrono::milliseconds kQuitDelay{200};

// Fills `driver`'s slots with the operations over `app`; "snapshot" writes
// only below `pictureFolders`.
void installOperations(Driver& driver, DriverApp& app, std::shared_ptr<Executor> executor,
                       std::vector<std::filesystem::path> pictureFolders);

}  // namespace qm::desktop::automation

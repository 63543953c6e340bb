#pragma once
// GtkWindowSystem: the delegate's windows on GTK. A tab group is one
// GtkApplicationWindow holding a GtkNotebook, each page one browser
// controller's web view; the tab bar shows from two tabs on. Front to back is
// the application's window list (most recently focused first), the key tab the
// active window's current page.
//
// Closing a window closes each of its tabs through the delegate (one
// browserClosed each); closing the last visible window then reports
// lastWindowClosed. The window that holds the autosave name writes its frame
// to the settings shortly after it stops moving. GTK main thread only.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime/executor.h"
#include "core/shell/browser_windows.h"
#include "gtk/browser_window_controller.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkNotebook GtkNotebook;

namespace qm::desktop {

class AppDelegate;
class AppSettings;
class SettingsStore;

class GtkWindowSystem final : public WindowSystem {
 public:
  struct Setup {
    GtkApplication* app = nullptr;
    std::shared_ptr<Executor> executor;
    ServerController* server = nullptr;
    const TestHooks* hooks = nullptr;
    SettingsStore* store = nullptr;     // where the frame is saved
    const WebBridge* bridge = nullptr;  // every tab's web views
    AppSettings* settings = nullptr;    // the page zoom
    OverlayActions overlayActions;      // the status overlay's buttons
    std::function<void(const nlohmann::json&)> pageLog;
    Desktop* desktop = nullptr;         // hand-offs and the download sound
    std::filesystem::path home;         // the Downloads folder's fallback
    // Readies a new window (its actions) and returns a widget for its top, if any.
    std::function<GtkWidget*(GtkWindow*)> decorate;
  };
  explicit GtkWindowSystem(Setup setup);
  ~GtkWindowSystem() override;

  // The delegate the windows report to; set once, before any window opens.
  void setDelegate(AppDelegate* delegate) { delegate_ = delegate; }

  TabRef makeBrowser(const std::string& url) override;
  void addTab(const TabRef& tab, const TabRef& beside) override;
  void placeAlone(const TabRef& tab, const std::optional<Frame>& frame, bool autosave) override;
  bool autosaveTaken() const override;
  std::optional<Frame> frameOf(const TabRef& tab) const override;
  Frame workArea() const override;
  int titleBarStep() const override;
  void present(const TabRef& tab) override;
  bool visible(const TabRef& tab) const override;
  bool anyVisible() const override;
  TabRef keyTab() const override;
  std::vector<TabRef> frontToBack() const override;
  std::vector<TabRef> groupOf(const TabRef& tab) const override;
  void activate() override;

  // The controller of the tab selected in a browser window, if any.
  static BrowserWindowController* selectedController(GtkWindow* window);

  // Closes the tab selected in `window`; the last tab closes the window.
  void closeSelectedTab(GtkWindow* window);
  // Closes `tab`; its window with its last tab.
  void closeTab(const TabRef& tab);

  // The tab whose notebook page is `page`, if any.
  static TabRef tabOf(GtkWidget* page);
  // The label holding the title in the strip entry of `page`; each entry also
  // holds a close button named kTabCloseName.
  static GtkWidget* tabTitleLabel(GtkNotebook* notebook, GtkWidget* page);
  static constexpr const char* kTabCloseName = "qm-tab-close";

 private:
  static GtkNotebook* notebookOf(GtkWindow* window);
  static GtkWindow* windowOf(const TabRef& tab);
  static void tabsChanged(GtkNotebook* notebook);
  void windowDestroyed(GtkWindow* window);
  void frameChanged(GtkWindow* window);
  void saveFrameSoon(GtkWindow* window);
  void reportTitle(BrowserWindowController& tab);
  void tabClosed(const TabRef& tab);

  Setup setup_;
  AppDelegate* delegate_ = nullptr;
  GtkWindow* autosaveWindow_ = nullptr;
  TimerHandle frameTimer_;
};

}  // namespace qm::desktop

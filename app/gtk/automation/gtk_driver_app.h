#pragma once
// GtkDriverApp: the automation operations' view of the app on GTK. Browser
// windows are the delegate's tabs (each a BrowserWindowController); "active"
// means a toplevel of the app is active, the key window is the active toplevel
// (any window, dialogs included) and the modal window a visible modal toplevel.
// Menu items act through the same GActions as the menu bar, the "win." ones on
// the selected tab's window; Back and Forward are enabled only while the page
// can go there. "resize" sizes the web view (the page's viewport), not the
// toplevel with its menu bar and tabs, waits until the view has that size (at
// most kResizePatience) and centres the window on its monitor.
// GTK main thread only.
#include <chrono>
#include <memory>

#include "core/automation/operations.h"

typedef struct _GtkApplication GtkApplication;

namespace qm::desktop {

class AppDelegate;
class GtkWindowSystem;
class MenuCommands;
class ServerController;

class GtkDriverApp final : public automation::DriverApp {
 public:
  struct Setup {
    GtkApplication* app = nullptr;
    std::shared_ptr<Executor> executor;
    AppDelegate* delegate = nullptr;
    GtkWindowSystem* windows = nullptr;
    ServerController* server = nullptr;
    MenuCommands* commands = nullptr;  // the Go menu's repositories
  };
  static constexpr std::chrono::seconds kResizePatience{2};

  explicit GtkDriverApp(Setup setup);

  std::vector<TabRef> list() const override;
  bool isKey(const TabRef& tab) const override;
  bool hasWindow(const TabRef& tab) const override;
  bool appActive() const override;
  void bringForward(const TabRef& tab) override;

  automation::AppState state() const override;
  std::string baseURL() const override;
  void activate(const TabRef& tab) override;
  void load(const TabRef& tab, const std::string& url) override;
  Task<automation::ScriptOutcome> callAsync(TabRef tab, std::string body) override;
  std::vector<Menu> menuBar() override;
  bool menuEnabled(const TabRef& tab, const MenuItem& item) override;
  void performMenuItem(const TabRef& tab, const MenuItem& item) override;
  Task<automation::PictureOutcome> snapshot(TabRef tab, std::string path) override;
  Task<void> resize(TabRef tab, double width, double height) override;
  void quit() override;

 private:
  Setup setup_;
};

}  // namespace qm::desktop

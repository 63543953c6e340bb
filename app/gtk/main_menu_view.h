#pragma once
// MainMenuView: the menu bar on GTK, from MainMenu's data. One GMenu model is
// shared by the menu bar of every browser window; its items activate GActions:
// "app." actions run MenuCommands, "win." actions act on the window they
// belong to and its selected tab. Each action's enabled state is set from
// MainMenu::enabled at each phase change, so menus, accelerators and the
// status item follow together.
//
// Accelerators are the application's, which GTK runs before the focused widget
// sees the key; so the edit actions serve the focus: a GtkEditable or
// GtkTextView cuts, copies, pastes and selects itself, anything else hands the
// command to the tab's web view.
//
// The Go menu's repository items are refilled each time the menu shows, with
// Ctrl+1…9 set again for the new list. GTK main thread only; lives for the run.
#include <memory>
#include <string>
#include <vector>

#include "core/runtime/published.h"
#include "core/shell/main_menu.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _GMenu GMenu;

namespace qm::desktop {

class AppDelegate;
class AppSettings;
class Desktop;
class MenuCommands;
class ServerController;
class ShellUi;

class MainMenuView {
 public:
  struct Setup {
    GtkApplication* app = nullptr;
    MenuCommands* commands = nullptr;
    ServerController* server = nullptr;
    AppDelegate* delegate = nullptr;
    AppSettings* settings = nullptr;
    Desktop* desktop = nullptr;
    ShellUi* ui = nullptr;
  };
  explicit MainMenuView(Setup setup);
  ~MainMenuView();
  MainMenuView(const MainMenuView&) = delete;
  MainMenuView& operator=(const MainMenuView&) = delete;

  // Registers the app actions and accelerators and builds the model.
  void build();
  // Adds the window actions to a browser window and returns its menu bar.
  GtkWidget* decorate(GtkWindow* window);
  // The Go menu is about to show.
  void refillGo();
  // Sets every action's enabled state from the current state.
  void updateEnabled();
  // The menu bar's model, shared by every window (null before build()).
  GMenu* model() const { return bar_; }

 private:
  void addAppActions();
  Setup setup_;
  GMenu* bar_ = nullptr;
  GMenu* goRepos_ = nullptr;
  std::vector<std::string> repoAccels_;  // detailed action names given Ctrl+digit
  Subscription phase_;
};

}  // namespace qm::desktop

#pragma once
// SettingsWindow: "Quillmere Settings" on GTK, a notebook of four panes
// (General, Server, Agents, Advanced) that bind widgets to a SettingsModel and
// nothing else. Made once; closing hides it and present() shows the same
// window on the tab left open. Not resizable: its content is 620 by 560, so
// every long text wraps or loses its middle.
//
// The login switch does not hold the state itself: it asks the application
// action "launch-at-login" for a change, and shows that action's state.
//
// GTK main thread only; lives for the process.
#include <memory>
#include <string>

#include "core/settings_window/settings_model.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkNotebook GtkNotebook;
typedef struct _GActionMap GActionMap;
typedef struct _GActionGroup GActionGroup;
typedef struct _GtkApplication GtkApplication;

namespace qm::desktop {

// The stateful boolean action "launch-at-login" in `map`: a requested change
// runs the login switch's request(); its state follows the switch's state
// without running it.
void installLoginAction(GActionMap* map, LoginSwitch& login);

// GtkFileChooserNative for folders, over `parent` while it is shown.
class GtkFolderChooser final : public FolderChooser {
 public:
  void setParent(GtkWindow* parent) { parent_ = parent; }
  void chooseFolder(const std::filesystem::path& start, const std::string& title,
                    const std::string& acceptLabel,
                    std::function<void(std::optional<std::filesystem::path>)> chosen) override;

 private:
  GtkWindow* parent_ = nullptr;
};

class SettingsWindow {
 public:
  // `actions` holds "launch-at-login"; `app`, when given, owns the window.
  SettingsWindow(SettingsModel& model, GActionGroup* actions, GtkApplication* app);
  ~SettingsWindow();
  SettingsWindow(const SettingsWindow&) = delete;
  SettingsWindow& operator=(const SettingsWindow&) = delete;

  void present();
  GtkWidget* window() const;
  GtkNotebook* notebook() const;
  // Where the agents pane and the update check section go.
  GtkWidget* agentsSlot() const;
  GtkWidget* updatesSlot() const;

  // Reads the model into every widget (after each change it reports).
  void refresh();

  struct Widgets;

 private:
  std::unique_ptr<Widgets> w_;
};

}  // namespace qm::desktop

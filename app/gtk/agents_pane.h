#pragma once
// AgentsPane: the settings window's Agents tab over an AgentsModel. The rows
// show the statuses of the last refresh (run each time the tab comes on
// screen and after an install); the install button's title is read from disk
// at every redraw (the tab coming on screen, an install, a port change). The
// instructions command is copied to the clipboard and handed to the clipboard
// manager. GTK main thread only; lives as long as the window.
#include <functional>
#include <memory>
#include <string>

#include "core/runtime/published.h"
#include "core/settings_window/agents_model.h"

typedef struct _GtkWidget GtkWidget;

namespace qm::desktop {

class AppSettings;

class AgentsPane {
 public:
  AgentsPane(GtkWidget* slot, AgentsModel& model, AppSettings& settings,
             std::function<void(const std::string&)> copy);
  ~AgentsPane();
  AgentsPane(const AgentsPane&) = delete;
  AgentsPane& operator=(const AgentsPane&) = delete;

  void redraw();
  struct Widgets;

 private:
  std::unique_ptr<Widgets> w_;
};

// The General pane's update check section: a switch for the automatic checks,
// read once when made, and the note that nothing is installed by the app.
void addUpdateSettings(GtkWidget* slot, bool automatic, std::function<void(bool)> changed);

}  // namespace qm::desktop

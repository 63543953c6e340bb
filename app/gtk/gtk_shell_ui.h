#pragma once
// GtkShellUi: the commands' dialogs on GTK. Alerts are GtkMessageDialogs:
// runModal runs one before any window exists; present shows one modal and
// transient for the host tab's window and answers through "response". The
// about dialog carries the credits in a small, dim line; the settings and
// report windows are made once and hidden on close; copied text is handed to
// the clipboard manager so it outlives the app. GTK main thread only.
#include <functional>
#include <string>

#include "core/shell/shell_ui.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace qm::desktop {

class GtkShellUi final : public ShellUi {
 public:
  int runModal(const Alert& alert) override;
  void present(const Alert& alert, const TabRef& host, std::function<void(int)> answered) override;
  void showAbout(const std::string& credits) override;
  void showSettings() override;
  void showReport(const TabRef& capturing) override;
  void copyText(const std::string& text) override;

  // What showSettings() runs (the app's one settings window).
  void setSettingsWindow(std::function<void()> show) { showSettings_ = std::move(show); }
  // What showReport() runs (opens the app's one report window over the tab's page).
  void setReportWindow(std::function<void(const TabRef&)> show) { showReport_ = std::move(show); }

  // The toplevel window of a browser tab, if it has one.
  static GtkWindow* windowOf(const TabRef& tab);

 private:
  std::function<void()> showSettings_;
  std::function<void(const TabRef&)> showReport_;
};

}  // namespace qm::desktop

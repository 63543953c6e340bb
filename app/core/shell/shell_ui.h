#pragma once
// ShellUi: the dialogs, small windows and clipboard the app's commands show,
// a port so the commands run headless with a scripted user. GTK implements it
// in app_gtk. Main executor's thread only.
#include <functional>
#include <string>
#include <vector>

#include "core/shell/browser_windows.h"

namespace qm::desktop {

struct Alert {
  std::string message;
  std::string informative;
  std::vector<std::string> buttons;  // empty: one "OK"
  bool warning = false;
  bool operator==(const Alert&) const = default;
};

class ShellUi {
 public:
  virtual ~ShellUi() = default;
  // Application-modal, before any window exists: returns once answered, with
  // the button's index; -1 when the dialog was closed without one.
  virtual int runModal(const Alert& alert) = 0;
  // Modal and transient for `host`'s window (free-standing without one);
  // `answered` runs later, on the main thread, with the index or -1. May be empty.
  virtual void present(const Alert& alert, const TabRef& host,
                       std::function<void(int)> answered) = 0;
  // The standard about dialog, the app's name and version, `credits` beneath.
  virtual void showAbout(const std::string& credits) = 0;
  // The settings and problem-report windows: made once, kept when closed,
  // brought to the front at each call.
  virtual void showSettings() = 0;
  virtual void showReport(const TabRef& capturing) = 0;
  // Replaces the clipboard's content with plain text that outlives the app.
  virtual void copyText(const std::string& text) = 0;
};

}  // namespace qm::desktop

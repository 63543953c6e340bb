#pragma once
// OverlayModel: what a browser tab's status overlay shows for a server phase,
// apart from its widgets. While the server starts, runs or is adopted, a
// progress line ("Starting…" while idle, "Loading…" while running or external,
// the step's own text while starting); while the port is held or the server
// failed, a panel: a title, a message and a row of buttons whose first is the
// default. Only failure messages are selectable. "<port>" in the texts is the
// supervisor's port; the 8788 the conflict text names is fixed text.
//
// The buttons name actions; OverlayActions runs them. "Use It As It Is" adopts
// the server on the port, which the supervisor does only while it still is in
// conflict with a reply to adopt. Pure values; any thread.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/runtime/published.h"
#include "core/supervisor/server_phase.h"

namespace qm::desktop {

enum class OverlayAction {
  tryAgain,
  showServerLog,
  settings,
  restoreBackup,
  showInFolder,
  useAsIs,
  reloadPage,
};

struct OverlayButton {
  std::string title;
  OverlayAction action;
  bool operator==(const OverlayButton&) const = default;
};

struct OverlayModel {
  bool panel = false;
  std::string progress;  // without a panel
  std::string title;
  std::string message;
  bool selectable = false;
  std::vector<OverlayButton> buttons;  // the first is the default

  bool operator==(const OverlayModel&) const = default;

  static OverlayModel of(const ServerPhase& phase, std::int64_t port,
                         const ServerFailure::Context& context);
  // A tab halted after its page's web process kept ending: its panel, unless
  // the server's own panel (conflict, failed) has more to say.
  static OverlayModel of(const ServerPhase& phase, std::int64_t port,
                         const ServerFailure::Context& context, bool halted);
  static OverlayModel halted();
};

// What the buttons do; an unset one does nothing.
struct OverlayActions {
  std::function<void()> restartServer;
  std::function<void()> showServerLog;
  std::function<void()> showSettings;
  std::function<void()> offerRestore;
  std::function<void()> openDataFolder;
  std::function<void()> adoptExternal;
  std::function<void()> reloadPage;  // the tab's own
  // Whether a dialog with the panel's own choices (the restore question) is
  // up: its subscriber hears now and at every change, and the panel shows no
  // buttons meanwhile, so two rows of the same choices never stand together.
  std::function<Subscription(std::function<void(bool)>)> watchChoices;

  void run(OverlayAction action) const;
};

}  // namespace qm::desktop

/*
 * Turns a server phase into the content of a tab's status overlay, and a pressed button back into
 * a call. The three-argument of() picks a progress line or a panel by phase kind; the
 * four-argument one puts the halted panel in its place unless the server itself is in conflict or
 * has failed. Buttons carry an OverlayAction and no function, so models can be compared by value,
 * and OverlayActions::run() is where an action meets its callback. Nothing here keeps state
 * between calls.
 */
#include "core/browser/overlay_model.h"

namespace qm::desktop {
namespace {

using Kind = ServerPhase::Kind;
using Failure = ServerFailure;

// Leaves panel false, the mode in which progress is the text to show; title, message and buttons
// stay empty.
OverlayModel progressLine(std::string text) {
  OverlayModel m;
  m.progress = std::move(text);
  return m;
}

std::string failureTitle(Failure::Kind kind) {
  switch (kind) {
    case Failure::Kind::newerData:
      return "Your data is from a newer Quillmere";
    case Failure::Kind::dataInUse:
      return "Another Quillmere is using your data";
    case Failure::Kind::damagedData:
      return "The Quillmere database is damaged";
    case Failure::Kind::other:
      break;
  }
  return "Quillmere could not start";
}

// Order decides the default button: Try Again in general, but Restore Backup for damagedData,
// which gets no Try Again at all. The general case alone adds Settings.
std::vector<OverlayButton> failureButtons(Failure::Kind kind) {
  const OverlayButton tryAgain{"Try Again", OverlayAction::tryAgain};
  const OverlayButton log{"Show Server Log", OverlayAction::showServerLog};
  switch (kind) {
    case Failure::Kind::newerData:
    case Failure::Kind::dataInUse:
      return {tryAgain, log};
    case Failure::Kind::damagedData:
      return {{"Restore Backup\u2026", OverlayAction::restoreBackup},
              {"Show in Folder", OverlayAction::showInFolder},
              log};
    case Failure::Kind::other:
      break;
  }
  return {tryAgain, log, {"Settings\u2026", OverlayAction::settings}};
}

// A server reports "native" however it was started (by an app or from a
// terminal), so the text says only what the answer shows: a server of ours
// holds the port.
std::string conflictDetail(const ServerHealth& health, const std::string& port) {
  // Exact, case-sensitive match: any other runtime, an empty one included, gets the wording below.
  if (health.runtime == "native") {
    return "Another Quillmere server is answering on port " + port +
           ". Quit it (or the app that started it) and try again, or use it as it is.";
  }
  return "Port " + port +
         " is held by another Quillmere server \u2014 an older copy, or one started from a "
         "terminal. Quit it and try again, or use it as it is.";
}

}  // namespace

OverlayModel OverlayModel::of(const ServerPhase& phase, std::int64_t port,
                              const ServerFailure::Context& context) {
  const std::string portText = std::to_string(port);
  switch (phase.kind) {
    case Kind::starting:
      return progressLine(phase.text);
    case Kind::running:
    case Kind::external:
      return progressLine("Loading\u2026");
    case Kind::idle:
      return progressLine("Starting\u2026");
    case Kind::conflict: {
      OverlayModel m;
      m.panel = true;
      // One wording with the settings window's status line.
      m.title = phase.summary(port);
      // A health answer means there is a server to adopt, so that choice is offered. Without one
      // there is nothing to adopt, and the way out besides quitting the other program is another
      // port, hence Settings.
      if (phase.health) {
        m.message = conflictDetail(*phase.health, portText);
        m.buttons = {{"Try Again", OverlayAction::tryAgain},
                     {"Use It As It Is", OverlayAction::useAsIs}};
      } else {
        m.message = "Another program is listening on localhost:" + portText +
                    ". Quit it, or choose a different port in Settings. Agents and saved links "
                    "expect 8788, so a different port means updating those too.";
        m.buttons = {{"Try Again", OverlayAction::tryAgain},
                     {"Settings\u2026", OverlayAction::settings}};
      }
      return m;
    }
    case Kind::failed: {
      // A failed phase that carries no failure is shown as kind other, so the code below can read
      // failure without testing the optional again.
      const Failure failure = phase.failure.value_or(Failure::other({}));
      OverlayModel m;
      m.panel = true;
      m.title = failureTitle(failure.kind);
      m.message = failure.message(context);
      m.selectable = true;
      m.buttons = failureButtons(failure.kind);
      return m;
    }
  }
  // Reached only for a kind without a case above; it gives that path a value to return.
  return progressLine("Starting\u2026");
}

OverlayModel OverlayModel::of(const ServerPhase& phase, std::int64_t port,
                              const ServerFailure::Context& context, bool halted) {
  // Reloading the page cannot help while the port is held or the server has failed, so those
  // panels win. Halted while running gives the Reload Page panel; halted while failed gives the
  // failure panel.
  const bool serverPanel = phase.kind == Kind::conflict || phase.kind == Kind::failed;
  if (halted && !serverPanel) return OverlayModel::halted();
  return of(phase, port, context);
}

// "Four times within a minute" mirrors PageState's kReloadBudget (3 reloads, so the fourth end
// halts) and kReloadWindow (60 s). The text is fixed and has to change together with them.
OverlayModel OverlayModel::halted() {
  OverlayModel m;
  m.panel = true;
  m.title = "This page stopped working";
  m.message =
      "Its web process ended four times within a minute, so Quillmere stopped reloading it. "
      "Reload the page to try again.";
  m.buttons = {{"Reload Page", OverlayAction::reloadPage}};
  return m;
}

void OverlayActions::run(OverlayAction action) const {
  const std::function<void()>* fn = nullptr;
  switch (action) {
    case OverlayAction::tryAgain:
      fn = &restartServer;
      break;
    case OverlayAction::showServerLog:
      fn = &showServerLog;
      break;
    case OverlayAction::settings:
      fn = &showSettings;
      break;
    case OverlayAction::restoreBackup:
      fn = &offerRestore;
      break;
    case OverlayAction::showInFolder:
      fn = &openDataFolder;
      break;
    case OverlayAction::useAsIs:
      fn = &adoptExternal;
      break;
    case OverlayAction::reloadPage:
      fn = &reloadPage;
      break;
  }
  // fn is null for an action without a case, and *fn is false for a callback left unset; calling
  // an empty std::function would throw std::bad_function_call.
  if (fn && *fn) (*fn)();
}

}  // namespace qm::desktop

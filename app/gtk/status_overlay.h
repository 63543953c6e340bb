#pragma once
// StatusOverlay: the layer over a tab's web view while it has no page to show,
// drawn with the window's background: the app icon (80 x 80) above a progress
// line (a spinner and a dim label) or a panel (a larger semibold title, a
// centred wrapping message, a row of buttons) in a centred column at most
// about 520 px wide with 40 px margins. It renders OverlayModel for the
// supervisor's phase on every delivery; the first button of a panel is the
// default one ("suggested-action", focused, so Return presses it).
//
// While a dialog shows the same choices (OverlayActions::watchChoices) the
// panel has no buttons.
//
// The tab decides when it shows; hidden, the layer is not mapped and takes no
// input meant for the page. GTK main thread only; the subscription ends with it.
#include <string>
#include <vector>

#include "core/browser/overlay_model.h"
#include "core/runtime/published.h"

typedef struct _GtkWidget GtkWidget;

namespace qm::desktop {

class ServerController;

class StatusOverlay {
 public:
  StatusOverlay(ServerController& server, OverlayActions actions);
  ~StatusOverlay();
  StatusOverlay(const StatusOverlay&) = delete;
  StatusOverlay& operator=(const StatusOverlay&) = delete;

  // The layer, for the tab's GtkOverlay.
  GtkWidget* widget() const { return layer_; }
  void setShown(bool shown);
  bool shown() const;
  // The tab halted after its page's process kept ending: the halted panel
  // instead of the phase's progress line.
  void setHalted(bool halted);

  // What it shows now, and the widgets of it (tests).
  const OverlayModel& model() const { return model_; }
  const std::vector<GtkWidget*>& buttons() const { return buttons_; }
  GtkWidget* titleLabel() const { return title_; }
  GtkWidget* messageLabel() const { return message_; }
  GtkWidget* spinner() const { return spinner_; }

 private:
  void render(const OverlayModel& model);
  OverlayModel modelFor(const ServerPhase& phase) const;
  void focusDefault();

  ServerController& server_;
  OverlayActions actions_;
  OverlayModel model_;
  bool rendered_ = false;
  bool halted_ = false;
  bool choicesUp_ = false;  // a dialog shows the panel's choices: no buttons
  GtkWidget* layer_ = nullptr;
  GtkWidget* content_ = nullptr;
  GtkWidget* title_ = nullptr;
  GtkWidget* message_ = nullptr;
  GtkWidget* spinner_ = nullptr;
  std::vector<GtkWidget*> buttons_;
  Subscription phase_;
  Subscription choices_;
};

}  // namespace qm::desktop

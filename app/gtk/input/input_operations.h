#pragma once
// The automation endpoint's "mouse", "scroll", "type" and "key" on GTK: each
// reads its fields, finds the selected browser's web view and sends the events
// of synthetic_input.h. Errors are the endpoint's texts: the missing-field text
// of each operation, "the window is gone" once the view has left its window,
// "could not make a scroll event" when a later step finds no window.
//
// "scroll" waits between its steps on the executor, so other requests run
// meanwhile. GTK main thread only; outlives the requests it serves.
#include <functional>
#include <memory>

#include "core/automation/driver.h"
#include "core/runtime/executor.h"

typedef struct _GtkWidget GtkWidget;

namespace qm::desktop {

class InputOperations final : public automation::InputPort {
 public:
  // `viewOf` gives the web view of a browser window (nothing for another tab).
  InputOperations(std::shared_ptr<Executor> executor,
                  std::function<GtkWidget*(const TabRef&)> viewOf);

  Task<automation::Fields> mouse(automation::Call call) override;
  Task<automation::Fields> scroll(automation::Call call) override;
  Task<automation::Fields> type(automation::Call call) override;
  Task<automation::Fields> key(automation::Call call) override;

  // The web view of a BrowserWindowController.
  static GtkWidget* browserView(const TabRef& tab);

 private:
  // The view, when it still sits in a realized window; else raises "the window is gone".
  GtkWidget* liveView(const TabRef& tab) const;

  std::shared_ptr<Executor> executor_;
  std::function<GtkWidget*(const TabRef&)> viewOf_;
};

}  // namespace qm::desktop

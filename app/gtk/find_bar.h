#pragma once
// FindBar: a window's find bar on GTK, over FindBarModel. A small rounded
// panel meant as a GtkOverlay child in the top end corner: a search entry
// ("Find on page", 220 px), the status label, previous and next buttons and
// "Done". The entry's "search-changed" searches; Return or Enter searches
// (Shift: backwards) and Escape closes; the entry's own "next-match" and
// "previous-match" search too. It searches with the view's find controller,
// case ignored and wrapping around.
//
// Dying, it disconnects from the view's find controller, so a result that
// comes after its window closed is dropped. GTK main thread only.
#include <memory>
#include <string>

#include "core/browser/find_bar_model.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace qm::desktop {

class FindBar final : private FindBarView {
 public:
  explicit FindBar(WebKitWebView* view);
  ~FindBar() override;
  FindBar(const FindBar&) = delete;
  FindBar& operator=(const FindBar&) = delete;

  // The panel (hidden at first; the caller adds it to its overlay).
  GtkWidget* widget() const { return bar_; }
  GtkWidget* entry() const { return entry_; }
  GtkWidget* statusLabel() const { return status_; }
  GtkWidget* doneButton() const { return done_; }
  FindBarModel& model() { return model_; }

 private:
  std::string fieldText() const override;
  void setVisible(bool visible) override;
  void focusField() override;
  void focusPage() override;
  void setStatus(const std::string& status) override;
  void search(const std::string& text, bool backwards, bool again) override;
  void clearSearch() override;

  WebKitWebView* view_;
  GtkWidget* bar_ = nullptr;
  GtkWidget* entry_ = nullptr;
  GtkWidget* status_ = nullptr;
  GtkWidget* done_ = nullptr;
  FindBarModel model_{*this};
};

}  // namespace qm::desktop

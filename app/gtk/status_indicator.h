#pragma once
// StatusIndicator: the status item's view on the desktop's tray, an Ayatana
// application indicator with a GtkMenu built from the model's entries. Each
// command line activates its application action and is enabled while the
// action is; a line whose action is not registered yet shows disabled.
// Without a tray host the indicator is still made and later dropped; the
// desktop simply shows nothing.
// GTK main thread only.
#include <filesystem>
#include <string>
#include <vector>

#include "core/shell/status_item.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;
typedef struct _GApplication GApplication;

namespace qm::desktop {

class StatusIndicator final : public StatusItemView {
 public:
  // `iconFolder` receives the drawn icon (the cache folder).
  StatusIndicator(const std::vector<StatusMenuEntry>& menu, GApplication* app,
                  const std::filesystem::path& iconFolder, const std::string& id);
  ~StatusIndicator() override;
  StatusIndicator(const StatusIndicator&) = delete;
  StatusIndicator& operator=(const StatusIndicator&) = delete;

  void setSummary(const std::string& text) override;

  AppIndicator* indicator() const { return indicator_; }
  GtkWidget* menu() const { return menu_; }

 private:
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* summary_ = nullptr;
};

}  // namespace qm::desktop

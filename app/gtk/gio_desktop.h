#pragma once
// GioDesktop: the desktop port over GIO. URLs and files go to their default
// handlers; reveal_file asks the file manager over the session bus
// (org.freedesktop.FileManager1.ShowItems) and opens the folder when no file
// manager answers; beep sounds the display's bell. Failures are logged to the
// system log and otherwise ignored. GTK main thread only.
#include "core/platform/desktop.h"

namespace qm::desktop {

class GioDesktop final : public Desktop {
 public:
  void open_url(const std::string& url) override;
  void open_file(const std::filesystem::path& file) override;
  void reveal_file(const std::filesystem::path& file) override;
  void beep() override;
};

}  // namespace qm::desktop

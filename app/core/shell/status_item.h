#pragma once
// StatusItemController: the menu-bar (tray) item's model. Its menu is fixed
// data that the view builds; its first line is the supervisor's summary, kept
// current on every phase change (a tray menu has no about-to-open signal to
// refresh it from). A controller makes its view when it is made and drops it
// when it is destroyed; nothing is reused between controllers.
// Main executor's thread only.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime/published.h"

namespace qm::desktop {

class ServerController;

// One line of the menu: the disabled summary line, a separator, or a command
// with its title and the application action it activates ("app." omitted).
struct StatusMenuEntry {
  enum class Kind { summary, separator, command };
  Kind kind = Kind::separator;
  std::string title;
  std::string action;
  bool operator==(const StatusMenuEntry&) const = default;
};

class StatusItemView {
 public:
  virtual ~StatusItemView() = default;  // removes the item
  virtual void setSummary(const std::string& text) = 0;
};

class StatusItemController {
 public:
  using MakeView =
      std::function<std::unique_ptr<StatusItemView>(const std::vector<StatusMenuEntry>&)>;

  StatusItemController(ServerController& server, const MakeView& makeView);

  // The summary line first, then the commands; tooltip and icon name: kTitle.
  static const std::vector<StatusMenuEntry>& menu();
  static constexpr const char* kTitle = "Quillmere";

  const std::string& summary() const { return summary_; }

 private:
  void show(const std::string& text);
  ServerController& server_;
  std::unique_ptr<StatusItemView> view_;
  std::string summary_;
  Subscription phase_;
};

}  // namespace qm::desktop

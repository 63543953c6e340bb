/*
 * Feeds one line of text from the server to a menu built from a fixed table. The constructor hands
 * menu() to the view maker, shows the current summary and then subscribes. From then on a phase
 * change reads the summary afresh and passes it through show().
 */
#include "core/shell/status_item.h"

#include "core/supervisor/server_controller.h"

namespace qm::desktop {

const std::vector<StatusMenuEntry>& StatusItemController::menu() {
  // The commands of the app menu land with their actions; until then their
  // lines show disabled.
  using K = StatusMenuEntry::Kind;
  static const std::vector<StatusMenuEntry> entries = {
      {K::summary, "", ""},
      {K::separator, "", ""},
      {K::command, "Open Quillmere", "open-from-status-item"},
      {K::command, "Open in Browser", "open-home-in-browser"},
      {K::command, "Copy Agent Instructions Command", "copy-agent-command"},
      {K::separator, "", ""},
      {K::command, "Restart Server", "restart-server"},
      {K::command, "Show Server Log", "show-server-log"},
      {K::command, "Settings\u2026", "show-settings"},
      {K::separator, "", ""},
      {K::command, "Quit Quillmere", "quit"},
  };
  return entries;
}

// Without a maker there is no view, and show() then only keeps the text.
StatusItemController::StatusItemController(ServerController& server, const MakeView& makeView)
    : server_(server), view_(makeView ? makeView(menu()) : nullptr) {
  show(server_.summary());
  // phase_ is declared last and so destroyed first, before the view and text its callback writes
  // to.
  phase_ = server_.subscribePhase([this](const ServerPhase&) { show(server_.summary()); });
}

void StatusItemController::show(const std::string& text) {
  summary_ = text;
  if (view_) view_->setSummary(text);
}

}  // namespace qm::desktop

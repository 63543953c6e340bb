/*
 * Builds one JSON object from the app's state, parsing each window's own JSON text and adding its
 * list position; an absent title stays in the object as null.
 */
#include "core/automation/state.h"

namespace qm::desktop::automation {
namespace {

nlohmann::json orNull(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

std::string phaseTag(const ServerPhase& phase) { return phase.tag(); }

nlohmann::json stateObject(const AppState& state) {
  nlohmann::json windows = nlohmann::json::array();
  for (std::size_t i = 0; i < state.windows.size(); ++i) {
    // Parsed rather than stored as text, so the fields nest as JSON and "index" can join them.
    // Malformed text makes parse() throw.
    nlohmann::json w = nlohmann::json::parse(state.windows[i].json());
    w["index"] = i;
    windows.push_back(std::move(w));
  }
  return {{"active", state.active},         {"phase", phaseTag(state.phase)},
          {"summary", state.summary},       {"base", state.base},
          {"keyWindow", orNull(state.keyWindow)}, {"modal", orNull(state.modal)},
          {"windows", std::move(windows)}};
}

}  // namespace qm::desktop::automation

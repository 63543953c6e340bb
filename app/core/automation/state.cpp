#include "core/automation/state.h"

namespace qm::desktop::automation {
namespace {

nlohmann::json orNull(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

std::string phaseTag(const ServerPhase& phase) {
  using Kind = ServerPhase::Kind;
  switch (phase.kind) {
    case Kind::starting:
      return "starting";
    case Kind::running:
      return "running";
    case Kind::external:
      return "external";
    case Kind::conflict:
      return "conflict";
    case Kind::idle:
      return "idle";
    case Kind::failed:
      break;
  }
  switch (phase.failure.value_or(ServerFailure{}).kind) {
    case ServerFailure::Kind::newerData:
      return "failed:newer-data";
    case ServerFailure::Kind::dataInUse:
      return "failed:data-in-use";
    case ServerFailure::Kind::damagedData:
      return "failed:damaged-data";
    case ServerFailure::Kind::other:
      break;
  }
  return "failed";
}

nlohmann::json stateObject(const AppState& state) {
  nlohmann::json windows = nlohmann::json::array();
  for (std::size_t i = 0; i < state.windows.size(); ++i) {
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

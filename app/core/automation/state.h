#pragma once
// What "state" reports: the app's activity, the server's phase as a tag, its
// summary and base address, the key and modal windows' titles and one object
// per browser window (its DriverState plus "index"). The phase tags are the
// endpoint's words, fixed for the tests that read them. Plain data.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/browser/page_state.h"
#include "core/supervisor/server_phase.h"

namespace qm::desktop::automation {

// "starting", "running", "external", "conflict", "failed:newer-data",
// "failed:data-in-use", "failed:damaged-data", "failed" (a failure in words)
// or "idle".
std::string phaseTag(const ServerPhase& phase);

struct AppState {
  bool active = false;
  ServerPhase phase;
  std::string summary;
  std::string base;
  std::optional<std::string> keyWindow;
  std::optional<std::string> modal;
  std::vector<DriverState> windows;  // in the app's list order
};

nlohmann::json stateObject(const AppState& state);

}  // namespace qm::desktop::automation

#include "core/platform/environment.h"

#include <unistd.h>

extern char** environ;

namespace qm::desktop {

EnvironmentSnapshot EnvironmentSnapshot::capture() {
  Map vars;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    // The first of two entries with one name is the one getenv answers.
    vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return EnvironmentSnapshot(std::move(vars));
}

const EnvironmentSnapshot& EnvironmentSnapshot::process() {
  // Never destroyed: threads may still read it while the program ends.
  static const auto* snapshot = new EnvironmentSnapshot(capture());
  return *snapshot;
}

bool EnvironmentSnapshot::isTestSwitch(std::string_view name) {
  return name.starts_with("VELDMARK_APP_") || name.starts_with("VELDMARK_SELF_TEST");
}

std::optional<std::string> EnvironmentSnapshot::raw(std::string_view name) const {
  const auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> EnvironmentSnapshot::get(std::string_view name) const {
  if (isTestSwitch(name)) return std::nullopt;
  return raw(name);
}

std::optional<std::string> EnvironmentSnapshot::nonEmpty(std::string_view name) const {
  auto v = get(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace qm::desktop

/*
 * Reads the endpoint's settings from the test hooks; the script depends on the port, so
 * diagnosticsScript() yields nothing unless driverPort() does.
 */
#include "core/automation/switches.h"

#include "core/files/read_file.h"
#include "core/platform/test_hooks.h"

namespace qm::desktop::automation {

std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so value never exceeds 65535 * 10 + 9 and a long run of digits
    // cannot overflow it.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> driverPort(const TestHooks& hooks) {
  const auto text = hooks.value("VELDMARK_APP_DRIVER_PORT");
  if (!text) return std::nullopt;
  return parsePort(*text);
}

std::optional<std::string> diagnosticsScript(const TestHooks& hooks) {
  // Port 0 still counts as on, since the optional holds a value.
  if (!driverPort(hooks)) return std::nullopt;
  const auto file = hooks.value("VELDMARK_APP_DRIVER_DIAG");
  if (!file) return std::nullopt;
  return readFileBounded(*file, kDiagnosticsScriptLimit);
}

}  // namespace qm::desktop::automation

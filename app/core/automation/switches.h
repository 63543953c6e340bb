#pragma once
// The two test switches of the automation endpoint, honoured only on an
// isolated data folder (TestHooks): VELDMARK_APP_DRIVER_PORT, a decimal port
// from 0 to 65535 with one optional leading "+" (0 lets the system pick), and
// VELDMARK_APP_DRIVER_DIAG, a file whose text every page runs at document
// start while the endpoint is on. An ordinary launch never listens. Any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::desktop {
class TestHooks;
}

namespace qm::desktop::automation {

// The port rule on one text; nothing for an empty text, any other character
// or a value above 65535.
std::optional<std::uint16_t> parsePort(std::string_view text);

std::optional<std::uint16_t> driverPort(const TestHooks& hooks);

// The diagnostics page script, when the endpoint is on and the file reads
// (a regular file of at most kDiagnosticsScriptLimit bytes).
inline constexpr std::size_t kDiagnosticsScriptLimit = 1024 * 1024;
std::optional<std::string> diagnosticsScript(const TestHooks& hooks);

}  // namespace qm::desktop::automation

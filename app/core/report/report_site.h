#pragma once
// Where a problem report goes and how it names the app. An isolated run sends
// only to VELDMARK_APP_SITE_URL (none without it, so tests never reach the
// maker's site); an ordinary run to the address built in. Either is taken only
// when it is https, or http to a loopback host. Any thread.
#include <optional>
#include <string>
#include <string_view>

namespace qm::desktop {

class TestHooks;

// The site's base address, or nothing.
std::optional<std::string> reportSiteUrl(const TestHooks& hooks, std::string_view builtIn);
// `text` when it is an address the report may go to (above), else nothing.
std::optional<std::string> acceptedSiteUrl(std::string_view text);
// `base` with the path "api/report" appended after one "/".
std::string reportEndpoint(std::string_view base);
// The host of `url` without IPv6 brackets; "" when it has none.
std::string hostOf(std::string_view url);

// "Quillmere <version> (<build>), <processor family>".
std::string reportAppText(std::string_view version, std::string_view build);
// The first three numbers of a kernel release ("6.1.0-18-amd64" gives
// "6.1.0"), a missing one written 0.
std::string reportOsText(std::string_view release);
// The running kernel's release.
std::string kernelRelease();
// "Quillmere/<version> (Linux)".
std::string reportUserAgent(std::string_view version);

}  // namespace qm::desktop

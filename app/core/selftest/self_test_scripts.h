#pragma once
// The page scripts of the self-test, each the exact text the page runs. The
// error collector goes into every page of a run from its first moment; the
// others are evaluated by the run. Pure; any thread.
#include <string>
#include <string_view>

namespace qm::desktop::selftest {

// Installed at document start, main frame only, while a run is on: a fresh
// window.__selfTestErrors on every load, fed by error events, unhandled
// rejections and console.error.
std::string errorCollectorScript();

// Waits for the front-end to render into #app.
inline constexpr std::string_view kHomeReady =
    "document.readyState === 'complete' && !!document.querySelector('#app') && "
    "document.querySelector('#app').childElementCount > 0";
inline constexpr std::string_view kErrorReadBack = "window.__selfTestErrors || []";
// A function body with the argument `text`.
inline constexpr std::string_view kClipboardWrite =
    "await new Promise((r) => setTimeout(r, 50)); await navigator.clipboard.writeText(text); "
    "return true;";
// Whether the probe's button has counted a click yet.
inline constexpr std::string_view kClickCounted = "(window.__selfTestClicks || 0) >= 1";
inline constexpr std::string_view kClickReadBack =
    "document.getElementById('self-test-click')?.remove(); return window.__selfTestClicks;";
// A function body: places the counting button, returns its centre [x, y].
std::string clickScript();
// Whether the bridge announces the platform it was built for.
std::string bridgeProbe();

// `text` as a lone JSON string value, for embedding in a condition; bytes
// that are not UTF-8 become U+FFFD.
std::string jsonLiteral(std::string_view text);

}  // namespace qm::desktop::selftest

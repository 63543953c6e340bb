/*
 * Builds the longer page scripts of a self-test run as C++ strings. The error collector fills a
 * window array and the click script a window counter, both of which the short expressions in the
 * header read back later in the same page; the bridge probe embeds its expected platform through
 * jsonLiteral.
 */
#include "core/selftest/self_test_scripts.h"

#include <nlohmann/json.hpp>

#include "core/bridge/bridge_script.h"

namespace qm::desktop::selftest {

// Each message is cut to 500 characters, and the replaced console.error still calls the original,
// so the console output stays as it was.
std::string errorCollectorScript() {
  return "(() => {\n"
         "  window.__selfTestErrors = [];\n"
         "  const push = (m) => window.__selfTestErrors.push(String(m).slice(0, 500));\n"
         "  addEventListener('error', (e) => push(e.message || e.type));\n"
         "  addEventListener('unhandledrejection', (e) => push('unhandled rejection: ' + "
         "(e.reason && e.reason.message || e.reason)));\n"
         "  const original = console.error;\n"
         "  console.error = (...args) => { push(args.map(String).join(' ')); "
         "original.apply(console, args); };\n"
         "})();";
}

// The centre is in viewport coordinates, and the very high z-index keeps page content from
// covering the button.
std::string clickScript() {
  return "const b = document.createElement('button');\n"
         "b.id = 'self-test-click';\n"
         "b.textContent = 'self-test';\n"
         "b.style.cssText = "
         "'position:fixed;left:40%;top:45%;width:140px;height:44px;z-index:2147483647';\n"
         "window.__selfTestClicks = 0;\n"
         "b.addEventListener('click', () => window.__selfTestClicks++);\n"
         "document.body.appendChild(b);\n"
         "const r = b.getBoundingClientRect();\n"
         "return [r.left + r.width / 2, r.top + r.height / 2];";
}

std::string bridgeProbe() {
  return "!!(window.__veldmarkApp && window.__veldmarkApp.platform === " +
         jsonLiteral(bridge::kPlatform) + ")";
}

// The replace handler matters because dump would otherwise throw on text that is not valid UTF-8.
std::string jsonLiteral(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qm::desktop::selftest

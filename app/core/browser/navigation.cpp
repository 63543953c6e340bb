/*
 * Decides from plain values what becomes of a navigation, a new window and a response. The
 * functions read the scheme with schemeOf() and ask is_internal() whether an address is an own
 * page; a user gesture matters only where an address may go to another program. decide_action()
 * can answer find_frame, after which the caller asks again with the frame filled in; a known frame
 * never gets that answer. No state is kept between calls.
 */
#include "core/browser/navigation.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/browser/own_page.h"
#include "core/browser/url_text.h"

namespace qm::desktop {
namespace {

using Kind = NavigationDecision::Kind;

// These pass in any frame and without a gesture, before the own-page check.
constexpr std::array<std::string_view, 4> kPassThrough = {"about", "blob", "data", "javascript"};
constexpr std::array<std::string_view, 3> kHandedOut = {"http", "https", "mailto"};

// The scheme, lower-cased; empty when the text has none.
std::string schemeOf(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme(url.substr(0, colon));
  // The colon is not at position 0, so a first character exists. The casts matter because the
  // character tests are undefined for negative values.
  const bool valid = std::isalpha(static_cast<unsigned char>(scheme[0])) &&
                     std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
                       return std::isalnum(c) || c == '+' || c == '-' || c == '.';
                     });
  // Text such as "/a:b" has a colon but no scheme; the empty result is in neither list.
  if (!valid) return {};
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme;
}

bool oneOf(const std::string& scheme, const auto& list) {
  return std::find(list.begin(), list.end(), scheme) != list.end();
}

bool isWeb(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

NavigationDecision decision(Kind kind, std::string url = {}) { return {kind, std::move(url)}; }

}  // namespace

NavigationDecision decide_action(const NavigationInput& action, std::int64_t serverPort) {
  if (!action.url || action.url->empty()) return decision(Kind::cancel);
  const std::string& url = *action.url;
  const std::string scheme = schemeOf(url);
  if (oneOf(scheme, kPassThrough)) return decision(Kind::allow);

  if (is_internal(url, serverPort)) {
    // A known subframe keeps its own pages even on a Control or middle click; with an unknown
    // frame such a click still opens a tab.
    if (action.frame == FrameKind::sub) return decision(Kind::allow);
    const bool asTab = action.type == NavigationType::link &&
                       (action.modifiers.control || action.button == MouseButton::middle);
    if (asTab) return decision(Kind::open_tab, canonical(url, serverPort));
    return decision(Kind::allow);
  }

  // Another site, or another program's scheme.
  const bool handOut = action.gesture && oneOf(scheme, kHandedOut);
  switch (action.frame) {
    case FrameKind::sub:
      // An outside page in a subframe leaves the tab's own page in place, so it needs no gesture.
      return decision(Kind::allow);
    case FrameKind::main:
      // The address goes along even with a cancel, which is what makes refused() true.
      return decision(handOut ? Kind::hand_out : Kind::cancel, url);
    case FrameKind::unknown:
      // A user's link is meant for the browser. Any other web load may be a
      // frame's or the page's own: which, decides it, and it must be known
      // before the request leaves.
      if (handOut && action.type == NavigationType::link) return decision(Kind::hand_out, url);
      if (isWeb(scheme)) {
        // An outside https load started by script gets find_frame first; asked again, it is
        // cancelled for the main frame and allowed for a subframe.
        return action.redirect ? decision(Kind::allow) : decision(Kind::find_frame, url);
      }
      return decision(Kind::cancel, url);
  }
  return decision(Kind::cancel, url);
}

NavigationDecision decide_new_window(const std::optional<std::string>& url, bool gesture,
                                     std::int64_t serverPort) {
  if (!url || url->empty()) return decision(Kind::cancel);
  if (is_internal(*url, serverPort)) return decision(Kind::open_tab, canonical(*url, serverPort));
  const std::string scheme = schemeOf(*url);
  // Cancelled without its address, so refused() stays false and no trace line is due.
  if (scheme == "about") return decision(Kind::cancel);
  if (gesture && oneOf(scheme, kHandedOut)) return decision(Kind::hand_out, *url);
  return decision(Kind::cancel, *url);
}

bool stops_main_load(std::string_view url, std::int64_t serverPort) {
  // Only http and https can be stopped here; a main load of about: or blob: gives false.
  return isWeb(schemeOf(url)) && !is_internal(url, serverPort);
}

ResponseKind decide_response(bool shown, std::string_view request,
                             const std::optional<std::string>& page, std::int64_t serverPort) {
  if (shown) return ResponseKind::show;
  if (is_internal(request, serverPort)) return ResponseKind::save;
  const std::string scheme = schemeOf(request);
  // The match guarantees the five characters of "blob:", so cutting them off is in range and
  // leaves the address of the origin to judge.
  if (scheme == "blob") {
    // blob:<origin>/<id>: made by a script of that origin.
    return is_internal(request.substr(5), serverPort) ? ResponseKind::save : ResponseKind::ask;
  }
  // A data: address names no origin, so the tab's current page stands for it; when that page is
  // not known, the user is asked.
  if (scheme == "data" && page && is_internal(*page, serverPort)) return ResponseKind::save;
  return ResponseKind::ask;
}

}  // namespace qm::desktop

#pragma once
// Navigation policy: what a tab does with a navigation, a pop-up and a
// response, decided from plain values so the rules are the same whatever the
// engine reports. Pure apart from the server port given; any thread.
//
// Only own pages stay in the app on their own terms. Other programs get an
// address only when the user asked for it (a gesture) and only when it is
// http, https or mailto: a page must not be able to start a handler for any
// scheme by script, redirect or pop-up. The engine's navigation decision may
// not say which frame it is for (FrameKind::unknown): an outside http(s) load
// is then put back to the caller (find_frame), which finds out whose it is
// before the request leaves and decides again with that frame, so a page
// cannot send its own frame to another site while frames keep working. A
// redirect follows a request already let through and is allowed; a main-frame
// load that still gets through is stopped once it shows itself
// (stops_main_load) while the window keeps its page.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::desktop {

enum class FrameKind { main, sub, unknown };
enum class NavigationType { link, form, back_forward, reload, form_resubmit, other };
enum class MouseButton { none, primary, middle, secondary };

struct Modifiers {
  bool control = false;  // stands for Command
  bool shift = false;
  bool alt = false;
};

struct NavigationInput {
  std::optional<std::string> url;
  FrameKind frame = FrameKind::unknown;
  NavigationType type = NavigationType::other;
  bool redirect = false;  // a server's answer to a request already let through
  Modifiers modifiers;
  MouseButton button = MouseButton::none;
  bool gesture = false;  // the user's own input started it
};

struct NavigationDecision {
  enum class Kind {
    allow,     // the engine goes on
    cancel,    // stopped; nothing else happens
    hand_out,  // stopped; `url` goes to the desktop's handler
    open_tab,  // stopped; `url` (canonical) opens as a tab of this window
    // Held; the caller finds out which frame loads `url` and decides again
    // with it (only ever for FrameKind::unknown).
    find_frame,
  };
  Kind kind = Kind::cancel;
  std::string url;
  // Stopped although it named an address: worth a trace line.
  bool refused() const { return kind == Kind::cancel && !url.empty(); }
  friend bool operator==(const NavigationDecision&, const NavigationDecision&) = default;
};

NavigationDecision decide_action(const NavigationInput& action, std::int64_t serverPort);

// A page asks for a new window (window.open, a link with a target).
// Allowed kinds: open_tab, hand_out and cancel (dropped).
NavigationDecision decide_new_window(const std::optional<std::string>& url, bool gesture,
                                     std::int64_t serverPort);

// A main-frame load of this address leaves the app's pages for another site:
// stop it and keep the page.
bool stops_main_load(std::string_view url, std::int64_t serverPort);

enum class ResponseKind {
  show,  // the engine displays it
  save,  // a download into the Downloads folder, nothing asked
  ask,   // a download whose place the user chooses
};
// `shown`: the engine can display the type. `request` is the response's
// address, `page` the tab's current page. blob: and data: addresses made by an
// own page count as the page's own; a blob names its origin and is judged by it.
ResponseKind decide_response(bool shown, std::string_view request,
                             const std::optional<std::string>& page, std::int64_t serverPort);

}  // namespace qm::desktop

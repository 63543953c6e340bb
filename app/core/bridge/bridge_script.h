#pragma once
// The page side of the bridge between the app's pages and the app.
//
// Two scripts, both injected at document start into top frames only:
//
// - the page script, in the page's own world: the frozen window.__veldmarkApp,
//   the clipboard replacement and the error forwarding. It cannot reach the
//   app by itself: it sends each message as a DOM event whose detail is JSON
//   text and waits for the answering event.
// - the relay, in a private script world that alone holds the "veldmark"
//   handler. It turns each request event into a message { url, loaded, body }:
//   its document's current address and the one it was loaded from (a page
//   cannot reach into the private world to change either, and a history push
//   changes only the first), and the reply into an answering event.
//
// WebKit's handler learns nothing of the frame that posted, so the handler
// lives where no subframe can reach it: a script of an outside iframe sees
// neither the relay nor the handler, and cannot dispatch events into a
// document of another origin. The page script also offers
// window.webkit.messageHandlers.veldmark.postMessage over the relay, for the
// top document only, when the page has no window.webkit of its own.
//
// Pure; any thread.
#include <string>
#include <string_view>

namespace qm::desktop::bridge {

// The name of the app's handler.
inline constexpr std::string_view kHandlerName = "veldmark";
// The private script world of the relay and the handler.
inline constexpr std::string_view kWorldName = "quillmere-bridge";
// What `platform` tells the page; the self-test's probe expects the same text.
inline constexpr std::string_view kPlatform = "linux";

// `text` as a double-quoted JavaScript string literal: quotes, backslashes,
// control characters and U+2028/U+2029 escaped, so it stays one literal in any
// script and any line of it. Bytes that are not UTF-8 become U+FFFD.
std::string js_string_literal(std::string_view text);

// The page script for an app of `version`, assembled from its five pieces: a
// fixed head, the handler's name, a fixed middle, the version as a literal, a
// fixed tail.
std::string page_script(std::string_view version);

// The relay for the private world.
std::string relay_script();

}  // namespace qm::desktop::bridge

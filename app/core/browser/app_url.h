#pragma once
// App URLs: the addresses handed to the app (its own schemes "quillmere",
// "hollowtide" and "veldmark", and any other URL) turned into pages of the
// local server. Pure apart from the port given; any thread.
//
// An app-scheme URL becomes http://localhost:<port> with its host as the first
// path segment and its percent-encoded path, query and fragment unchanged
// (quillmere://workstreams?project=inbox -> /workstreams?project=inbox,
// veldmark:///help -> /help). An own-page http URL maps to its canonical form;
// every other URL maps to nothing.
//
// What an open does with a URL (openAction) goes further than the mapping: an
// app-scheme URL that does not map, or maps under /api, /ws or
// /workstream-files, is dropped. Handing our own scheme to the system would
// bring it straight back, and any web site could otherwise make the app send a
// state-changing GET to the server. Only http, https and mailto go to the
// system's handler; anything else is dropped too.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::desktop {

// The app schemes, in order.
inline constexpr std::string_view kAppSchemes[] = {"quillmere", "hollowtide", "veldmark"};

// appURL(for:): the server page of `url`, or nothing.
std::optional<std::string> appURL(std::string_view url, std::int64_t serverPort);

// True when the percent-decoded path, dot segments resolved, lies under one of
// the server's own non-page roots (/api, /ws, /workstream-files).
bool servesNoPage(std::string_view path);

struct OpenAction {
  enum class Kind { page, system, dropped };
  Kind kind = Kind::dropped;
  std::string url;  // page: the mapped URL; system and dropped: the URL as given
};
OpenAction openAction(std::string_view url, std::int64_t serverPort);

// A saved tab's text as the page to reopen; nothing stands for the home page.
std::optional<std::string> restoredPage(std::string_view text, std::int64_t serverPort);

}  // namespace qm::desktop

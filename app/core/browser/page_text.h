#pragma once
// The texts a browser tab makes from its page: the window title from the
// document title, the script that moves the front-end's router to an address
// without a load, and an own page's address moved to another server port.
// Pure; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::desktop {

// The document title trimmed of spaces and tabs (Unicode space separators and
// U+0009, not line breaks), less one " · Quillmere" at its end; "Quillmere"
// when that leaves nothing.
std::string clean_title(std::optional<std::string_view> documentTitle);

// history.pushState of the address's encoded path ("/" when empty), "?query"
// when it has a query (an empty one too) and "#fragment" when it has one, then a
// popstate event; nothing when `url` is not an absolute address.
std::optional<std::string> push_state_script(std::string_view url);

// `url` as an own page of `toPort` when it is one of `fromPort` (host
// "localhost", every other component kept); nothing otherwise.
std::optional<std::string> rebased_page(std::string_view url, std::int64_t fromPort,
                                        std::int64_t toPort);

}  // namespace qm::desktop

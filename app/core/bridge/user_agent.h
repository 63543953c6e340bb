#pragma once
// The app's part of the web views' user agent: "Quillmere/<version>", WebKit
// appending it to its own. A header value takes only a token after the slash,
// and WebKit refuses a whole user agent that holds anything else; so each byte
// of the version outside the token characters becomes "_" (an empty version
// reads "dev"), and a build with an odd version still names itself. Pure.
#include <string>
#include <string_view>

namespace qm::desktop::bridge {

std::string user_agent_version(std::string_view version);

}  // namespace qm::desktop::bridge

#pragma once
// The localhost guard: the outermost check of every request. The server has no
// accounts, so anything that makes the user's browser send it a request could
// drive it; the guard refuses requests addressed to another host name (DNS
// rebinding) and requests sent by other sites' pages.
//
// - Host: when present, every "host" field must be visible ASCII and name a
//   local host ("localhost", "127.0.0.1", "[::1]", or an allowed host), any
//   port. An absolute-form target's authority is checked the same way.
// - Origin: every "origin" field must be visible ASCII, not "null", with an
//   http or https scheme when it has one, and name a local host (ports
//   ignored). It is checked for every method other than GET, HEAD and
//   OPTIONS, for any request with an "upgrade" header, and for every request
//   to "/api" or "/ws": several GET endpoints change state or run ssh, and a
//   foreign page could fire them with an image tag.
// - "sec-fetch-site: cross-site" on "/api" or "/ws" is refused the same way.
// A refusal is the 403 {"detail","kind":"forbidden"} reply, which no other layer
// touches (no cache-control, no compression). Nothing is logged.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_types.h"

namespace qm::http {

inline constexpr std::string_view kHostRefusal =
    "this server only answers requests addressed to localhost";
inline constexpr std::string_view kOriginRefusal = "requests from other sites are not accepted";

// The allowed hosts as the guard compares them: trimmed, ASCII-lower-cased,
// empty entries dropped.
std::vector<std::string> normalize_allowed_hosts(const std::vector<std::string>& hosts);

// Whether `text` (a Host value, an authority, or an Origin without its scheme)
// names a local host: trimmed, trailing "/" removed, then read strictly as a
// host ("[v6]" with its brackets) followed by nothing or ":" and one to five
// digits; anything else after the host refuses it. The host is ASCII
// lower-cased and compared with the local names and `allowed_hosts`
// (normalised as above).
bool host_is_local(std::span<const std::string> allowed_hosts, std::string_view text);

// The refusal for this request, or nothing when it may pass.
std::optional<HttpResponse> localhost_guard(std::span<const std::string> allowed_hosts,
                                            const HttpRequest& request);

}  // namespace qm::http

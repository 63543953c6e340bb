#pragma once
// The framing rules a request header must meet before anything else reads it.
// A request that breaks one cannot be read safely (where its body ends, which
// host it is for), so the frame answers 400 and closes the connection:
// - HTTP/1.1 needs exactly one Host field; HTTP/1.0 at most one.
// - Transfer-Encoding, when present, is one field holding "chunked" alone, on
//   HTTP/1.1, without Content-Length: any other coding would leave the body's
//   end unknown, and would be read as the next request.
// - The request-target is origin-form, absolute-form (http or https, with an
//   authority) or "*" for OPTIONS. Anything else ("api/health", an authority
//   alone) would pass the router under a path the guard never saw.
#include <optional>
#include <string_view>

#include "http/http_types.h"

namespace qm::http {

// The reason for refusing `header`, or nothing when its framing is sound.
std::optional<std::string_view> framing_refusal(const HttpRequest& header);

}  // namespace qm::http

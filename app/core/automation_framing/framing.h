#pragma once
// Request framing of the automation endpoint: one request per connection, read
// into a growing buffer and looked at whole after every read. The header ends
// at the first CR LF CR LF; its first line whose lower-case form begins with
// "content-length:" gives the body's length (any letter case, a sign allowed,
// spaces and tabs around the value; anything unreadable, overflow included,
// counts as 0). Bytes past the body are never looked at, so a second request
// on the connection is not read.
//
// A request is refused (the connection closes without a reply) when its length
// is negative or it would grow past kMaxRequest, or its header block (with the
// blank line that ends it) does not fit in kMaxHeader bytes, so a peer can
// neither end the app nor fill its memory: only a request that carries the
// token gets as far as a body; when it comes from a web page: any Origin header,
// or a Host header missing or naming anything but 127.0.0.1:<port> or
// localhost:<port> (a page in the user's browser could otherwise reach the
// endpoint by a plain POST or through a rebound host name); and when it lacks
// the run's token as "Authorization: Bearer <token>", since any local user
// can connect to loopback. Plain functions.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::desktop::automation {

// Each read asks for at most this many bytes.
inline constexpr std::size_t kReadChunk = 1'048'576;
// The most a request (header and body) may hold.
inline constexpr std::size_t kMaxRequest = 8 * 1'048'576;
// The most its header block may hold, CR LF CR LF included.
inline constexpr std::size_t kMaxHeader = 16'384;

struct Framed {
  enum class Kind {
    needMore,  // read on
    body,      // complete: `body` holds it
    refused,   // close without a reply
    webPage,   // close without a reply; traced
    noToken,   // close without a reply; traced
  };
  Kind kind = Kind::needMore;
  std::string body;
};

// The length a header block (the text before CR LF CR LF) gives: 0 when no
// line names it or its value is no decimal integer; negative values as they are.
std::int64_t contentLength(std::string_view header);

// Whether the header block carries what only a browser sends, or lacks what
// every client sends: an Origin, or a Host missing or other than the
// endpoint's own loopback names at `port`.
bool fromWebPage(std::string_view header, std::uint16_t port);

// Whether the header block's first Authorization line is "Bearer " followed by
// `token` (the scheme in any letter case, spaces and tabs around the value).
// An empty token authorises nothing.
bool authorised(std::string_view header, std::string_view token);

// Frames the bytes received so far on a connection to the endpoint at `port`
// whose requests must carry `token`.
Framed frame(std::string_view buffer, std::uint16_t port, std::string_view token);

}  // namespace qm::desktop::automation

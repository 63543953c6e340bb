/*
 * Decides what to do with the bytes received so far on a connection. frame() keeps no state
 * between calls: it finds the header's end, turns away web pages, then requests without the token,
 * and only then reads the length and waits for the body. The helpers work on views into the
 * caller's buffer, and only a complete body is copied out.
 */
#include "core/automation_framing/framing.h"

#include <charconv>
#include <vector>

#include "core/automation_framing/token.h"

namespace qm::desktop::automation {
namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The header's non-empty lines. Invalid UTF-8 does not matter here: only ASCII
// names and values are compared, and a mangled byte never matches one.
std::vector<std::string_view> lines(std::string_view header) {
  std::vector<std::string_view> out;
  while (!header.empty()) {
    const auto end = header.find("\r\n");
    const std::string_view line = header.substr(0, end);
    if (!line.empty()) out.push_back(line);
    if (end == std::string_view::npos) break;
    header.remove_prefix(end + 2);
  }
  return out;
}

// The value of the first header line named `name` (lower case, with its colon).
std::optional<std::string_view> headerValue(std::string_view header, std::string_view name) {
  for (const auto line : lines(header)) {
    // substr() clamps to the line's length, so a line shorter than the name simply fails to match.
    // The returned value keeps its surrounding blanks; callers trim it.
    if (lowered(line.substr(0, name.size())) == name) return line.substr(name.size());
  }
  return std::nullopt;
}

}  // namespace

std::int64_t contentLength(std::string_view header) {
  for (const auto line : lines(header)) {
    // Only the first matching line counts, since every path below returns: a later length line is
    // not consulted, even when this one is unreadable.
    if (!lowered(line.substr(0, 15)).starts_with("content-length:")) continue;
    // The second piece of the line split at ':' with empty pieces dropped.
    std::vector<std::string_view> pieces;
    std::string_view rest = line;
    while (true) {
      const auto colon = rest.find(':');
      const std::string_view piece = rest.substr(0, colon);
      if (!piece.empty()) pieces.push_back(piece);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (pieces.size() < 2) return 0;
    std::string_view value = trimmed(pieces[1]);
    bool negative = false;
    if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
      negative = value.front() == '-';
      value.remove_prefix(1);
    }
    // One sign has been taken off already, so a second one, as in "+-5", makes the value
    // unreadable.
    if (value.empty() || value.front() == '+' || value.front() == '-') return 0;
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), magnitude);
    // The whole value must be digits: "12abc" stops at "a" and counts as 0, as does a number too
    // large for 64 bits.
    if (ec != std::errc() || end != value.data() + value.size()) return 0;
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
    if (negative) {
      if (magnitude > kMax + 1) return 0;
      // The magnitude 2^63 has no positive int64_t form to negate, so INT64_MIN is returned
      // directly.
      return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > kMax) return 0;
    return static_cast<std::int64_t>(magnitude);
  }
  return 0;
}

bool fromWebPage(std::string_view header, std::uint16_t port) {
  if (headerValue(header, "origin:")) return true;
  const auto host = headerValue(header, "host:");
  if (!host) return true;
  const std::string value = lowered(trimmed(*host));
  const std::string suffix = ":" + std::to_string(port);
  // The whole value is compared, port included: at port 8080 "LOCALHOST:8080" passes, while
  // "localhost" alone or "localhost:80801" does not.
  return value != "127.0.0.1" + suffix && value != "localhost" + suffix;
}

bool authorised(std::string_view header, std::string_view token) {
  if (token.empty()) return false;
  const auto value = headerValue(header, "authorization:");
  if (!value) return false;
  const std::string_view credentials = trimmed(*value);
  constexpr std::string_view kScheme = "bearer";
  // Credentials must be longer than the scheme, which also makes the index on the next statement
  // valid. The gap check then rejects "Bearerabc", where no blank separates scheme and token.
  if (credentials.size() <= kScheme.size() || lowered(credentials.substr(0, kScheme.size())) != kScheme)
    return false;
  const char gap = credentials[kScheme.size()];
  if (gap != ' ' && gap != '\t') return false;
  return sameSecret(trimmed(credentials.substr(kScheme.size())), token);
}

Framed frame(std::string_view buffer, std::uint16_t port, std::string_view token) {
  Framed out;
  // The search stops at kMaxHeader, so the blank line must lie wholly within the first 16384
  // bytes, however much has arrived.
  const auto end = buffer.substr(0, kMaxHeader).find(kHeaderEnd);
  if (end == std::string_view::npos) {
    if (buffer.size() >= kMaxHeader) out.kind = Framed::Kind::refused;
    return out;
  }
  const std::string_view header = buffer.substr(0, end);
  if (fromWebPage(header, port)) {
    out.kind = Framed::Kind::webPage;
    return out;
  }
  if (!authorised(header, token)) {
    out.kind = Framed::Kind::noToken;
    return out;
  }
  const std::int64_t length = contentLength(header);
  const std::size_t start = end + kHeaderEnd.size();
  // Subtracting from the limit avoids an overflow that adding start to a huge length could cause.
  // With a header ending at 100, start is 104 and the body may hold at most 8388608 - 104 =
  // 8388504 bytes.
  if (length < 0 || static_cast<std::uint64_t>(length) > kMaxRequest - std::min(start, kMaxRequest)) {
    out.kind = Framed::Kind::refused;
    return out;
  }
  const auto wanted = static_cast<std::size_t>(length);
  // start lies within the buffer because the terminator was found there, so the difference cannot
  // wrap. A length of 0 passes at once and gives an empty body.
  if (buffer.size() - start < wanted) return out;
  out.kind = Framed::Kind::body;
  out.body = std::string(buffer.substr(start, wanted));
  return out;
}

}  // namespace qm::desktop::automation

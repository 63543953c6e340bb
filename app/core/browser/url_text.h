#pragma once
// UrlText: an absolute URL split into its RFC 3986 components as the text gives
// them. Nothing is decoded, lower-cased or resolved, so a URL put back together
// from unchanged parts is the same bytes; the app's own-page rule depends on
// seeing a scheme or host exactly as written. Plain values, any thread.
#include <optional>
#include <string>
#include <string_view>

namespace qm::desktop {

struct UrlText {
  std::string scheme;                   // as written, never empty
  std::optional<std::string> userinfo;  // without its "@"
  std::optional<std::string> host;      // present with an authority ("//"); brackets kept
  std::optional<std::string> port;      // the text after ":" (may be empty)
  std::string path;                     // percent-encoded, as written
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  // Nothing when `text` is not an absolute URL: no scheme, or a character or
  // percent triplet that RFC 3986 does not allow where it stands.
  static std::optional<UrlText> parse(std::string_view text);
  // The text again; parse(text)->str() == text for every text that parses.
  std::string str() const;
};

// `text` with every valid "%XX" triplet replaced by its byte.
std::string percentDecoded(std::string_view text);

}  // namespace qm::desktop

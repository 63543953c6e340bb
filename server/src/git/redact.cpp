/*
 * Copies text with "***" in place of what stands between the first colon and the last "@" of a
 * URL's authority. A single forward scan looks for "://", and text is appended in spans around
 * each secret, so input without one comes out unchanged.
 */
#include <cctype>

#include "git/command.h"

namespace qm::git {

namespace {

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool ends_authority(char c) {
  return c == '/' || c == '?' || c == '#' || std::isspace(static_cast<unsigned char>(c));
}

}  // namespace

std::string redact_url_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t search = 0;
  for (;;) {
    const std::size_t sep = text.find("://", search);
    if (sep == std::string_view::npos) break;
    search = sep + 3;
    if (sep == 0 || !is_scheme_char(text[sep - 1])) continue;
    std::size_t end = search;
    while (end < text.size() && !ends_authority(text[end])) ++end;
    const std::string_view authority = text.substr(search, end - search);
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    const std::size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) continue;
    // Keep "scheme://user:" and "@host"; the secret between them goes.
    const std::size_t secret_begin = search + colon + 1;
    const std::size_t secret_end = search + at;
    out.append(text.substr(copied, secret_begin - copied));
    out += "***";
    copied = secret_end;
    search = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace qm::git

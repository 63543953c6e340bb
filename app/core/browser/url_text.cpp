/*
 * Cuts an absolute URL into its parts and checks the characters of each part as it is cut. The
 * parser takes the scheme up to the first colon, then strips the fragment and the query off the
 * end, then the authority off the front, and what remains is the path. Small character tests feed
 * two checkers, one for general text and one for hosts. The writer puts the delimiters back for
 * the optional parts that are present, and a separate function turns percent triplets into bytes.
 */
#include "core/browser/url_text.h"

#include <cctype>

namespace qm::desktop {
namespace {

// These tests compare ASCII ranges and ignore the locale. A byte above 127 passes none of them, so
// unescaped non-ASCII text makes parse fail.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// Every character is unreserved, a sub-delimiter, one of `extra`, or part of a
// whole percent triplet.
bool allowed(std::string_view text, std::string_view extra) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // A triplet needs two more characters: "%4" has size 2 and fails at i = 0, "%41" has size 3
      // and goes on to the hex test.
      if (i + 2 >= text.size()) return false;
      if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
      i += 2;
      continue;
    }
    if (isUnreserved(c) || isSubDelim(c) || extra.find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

bool validHost(std::string_view host) {
  if (host.starts_with('[')) {
    // An IP literal: hex digits, ":" and "." (IPv4 tail), or an IPvFuture.
    if (host.size() < 2 || !host.ends_with(']')) return false;
    const std::string_view inner = host.substr(1, host.size() - 2);
    if (inner.empty()) return false;
    if (inner[0] == 'v' || inner[0] == 'V') {
      // The second test is needed because allowed() accepts percent triplets, which this form of
      // address may not contain.
      return allowed(inner, ":") && inner.find('%') == std::string_view::npos;
    }
    for (char c : inner) {
      if (!isHex(c) && c != ':' && c != '.') return false;
    }
    return true;
  }
  return allowed(host, "");
}

}  // namespace

std::optional<UrlText> UrlText::parse(std::string_view text) {
  UrlText url;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
  for (char c : text.substr(0, colon)) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  url.scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  // The fragment goes first because it may itself contain "?": in "a:b#c?d" the fragment is "c?d"
  // and there is no query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (!allowed(*url.fragment, ":@/?")) return std::nullopt;
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
    if (!allowed(*url.query, ":@/?")) return std::nullopt;
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // With two "@" signs the earlier one lands in the userinfo, where the check below refuses it.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      url.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
      if (!allowed(*url.userinfo, ":")) return std::nullopt;
    }
    // The port follows the last ":" outside an IP literal's brackets.
    const auto close = authority.rfind(']');
    const auto portColon = authority.rfind(':');
    // In "[::1]:80" the last colon (5) lies beyond the bracket (4), so the port is "80"; in
    // "[::1]" it is at 2, inside the address, and there is no port.
    if (portColon != std::string_view::npos &&
        (close == std::string_view::npos || portColon > close)) {
      url.port = std::string(authority.substr(portColon + 1));
      authority = authority.substr(0, portColon);
      for (char c : *url.port) {
        if (!isDigit(c)) return std::nullopt;
      }
    }
    if (!validHost(authority)) return std::nullopt;
    url.host = std::string(authority);
  }
  if (!allowed(rest, ":@/")) return std::nullopt;
  url.path = std::string(rest);
  return url;
}

std::string UrlText::str() const {
  std::string out = scheme + ":";
  // Presence decides, not emptiness: an empty host still writes "//", and an empty port its ":".
  if (host) {
    out += "//";
    if (userinfo) out += *userinfo + "@";
    out += *host;
    if (port) out += ":" + *port;
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // One pass, so decoded text is not decoded again: "%2541" becomes "%41". A broken triplet such
    // as "%zz" is copied as it stands. The hex tests also keep stoi from throwing.
    if (text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace qm::desktop

/*
 * Resolves a reference in three steps: split() cuts it into parts, resolveReference() fills the
 * leading parts it lacks from the parsed base, and removeDotSegments() cleans the path before the
 * pieces are joined. An optional part that is present but empty differs from an absent one, so
 * "x?" keeps its "?". The joined text must parse as a URL again before it is returned.
 */
#include "core/automation/url_reference.h"

#include "core/browser/url_text.h"

namespace qm::desktop::automation {
namespace {

// RFC 3986 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      // Drops "/." and leaves the next "/" in place to start the following segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Takes back the last segment written, with its slash. For "/a/b/../c", out is "/a/b" when
      // "/../c" is reached; it shrinks to "/a", and "/c" then gives "/a/c". With nothing left to
      // take back, out stays empty, so ".." cannot climb above the root.
      const auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 so that a leading "/" belongs to its segment; each pass therefore
      // removes at least one character and the loop ends.
      const auto next = in.find('/', 1);
      const std::string_view segment = in.substr(0, next);
      out += segment;
      in.remove_prefix(segment.size());
    }
  }
  return out;
}

struct Reference {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

bool schemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return alpha || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

// The order matters: the fragment goes first because it may contain "?", then the query because it
// may contain ":" or "/". Only what is left is searched for a scheme and an authority.
Reference split(std::string_view text) {
  Reference r;
  if (const auto hash = text.find('#'); hash != std::string_view::npos) {
    r.fragment = std::string(text.substr(hash + 1));
    text = text.substr(0, hash);
  }
  if (const auto q = text.find('?'); q != std::string_view::npos) {
    r.query = std::string(text.substr(q + 1));
    text = text.substr(0, q);
  }
  const auto colon = text.find(':');
  const auto slash = text.find('/');
  // A colon after a slash belongs to the path, as in "a/b:c". If the text before the colon is no
  // valid scheme, as in "1x:y", nothing is cut off and it stays in the path.
  if (colon != std::string_view::npos && colon > 0 && (slash == std::string_view::npos || colon < slash)) {
    bool ok = true;
    for (std::size_t i = 0; i < colon; ++i) ok = ok && schemeChar(text[i], i == 0);
    if (ok) {
      r.scheme = std::string(text.substr(0, colon));
      text.remove_prefix(colon + 1);
    }
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    const auto end = text.find('/');
    r.authority = std::string(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end);
  }
  r.path = std::string(text);
  return r;
}

std::string authorityOf(const UrlText& u) {
  std::string out;
  if (!u.host) return out;
  if (u.userinfo) out += *u.userinfo + "@";
  out += *u.host;
  if (u.port) out += ":" + *u.port;
  return out;
}

}  // namespace

std::optional<std::string> resolveReference(std::string_view baseText, std::string_view reference) {
  const auto base = UrlText::parse(baseText);
  if (!base) return std::nullopt;
  const Reference r = split(reference);
  std::string scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  if (r.scheme) {
    scheme = *r.scheme;
    authority = r.authority;
    path = removeDotSegments(r.path);
    query = r.query;
  } else {
    scheme = base->scheme;
    if (r.authority) {
      authority = r.authority;
      path = removeDotSegments(r.path);
      query = r.query;
    } else {
      if (base->host) authority = authorityOf(*base);
      if (r.path.empty()) {
        path = base->path;
        query = r.query ? r.query : base->query;
      } else {
        if (r.path.starts_with("/")) {
          path = removeDotSegments(r.path);
        } else {
          // RFC 3986 5.2.3: merge with the base path.
          std::string merged;
          if (base->host && base->path.empty()) {
            merged = "/" + r.path;
          } else {
            const auto slash = base->path.rfind('/');
            // Replaces everything after the base path's last slash: "/a/b" with "c" becomes
            // "/a/c", while "/a/b/" gives "/a/b/c".
            merged = (slash == std::string::npos ? "" : base->path.substr(0, slash + 1)) + r.path;
          }
          path = removeDotSegments(merged);
        }
        query = r.query;
      }
    }
  }
  std::string out = scheme + ":";
  if (authority) out += "//" + *authority;
  out += path;
  if (query) out += "?" + *query;
  // The fragment comes from the reference alone; the base's own is never carried over.
  if (r.fragment) out += "#" + *r.fragment;
  if (!UrlText::parse(out)) return std::nullopt;
  return out;
}

}  // namespace qm::desktop::automation

/*
 * Maps addresses to pages of the local server and decides what opening one does. appURL() and
 * openAction() both parse the text and hand it to mapParsed(); for an app scheme, openAction()
 * then parses the mapped address again and checks its path with servesNoPage(). restoredPage()
 * keeps only what openAction() calls a page.
 */
#include "core/browser/app_url.h"

#include <algorithm>
#include <vector>

#include "core/browser/own_page.h"
#include "core/browser/url_text.h"

namespace qm::desktop {
namespace {

// The comparison is exact, so a scheme in capitals does not match here.
bool isAppScheme(std::string_view scheme) {
  return std::find(std::begin(kAppSchemes), std::end(kAppSchemes), scheme) != std::end(kAppSchemes);
}

std::optional<std::string> mapParsed(const UrlText& url, std::string_view text,
                                     std::int64_t serverPort) {
  if (!isAppScheme(url.scheme)) {
    if (is_internal(text, serverPort)) return canonical(text, serverPort);
    return std::nullopt;
  }
  std::string path;
  if (url.host && !url.host->empty()) {
    path = "/" + *url.host + url.path;
  } else {
    path = url.path.empty() ? "/" : url.path;
  }
  // With a host, a path must begin with "/"; such components form no URL.
  if (!path.starts_with('/')) return std::nullopt;
  std::string out = "http://localhost:" + std::to_string(serverPort) + path;
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

}  // namespace

std::optional<std::string> appURL(std::string_view url, std::int64_t serverPort) {
  const auto parsed = UrlText::parse(url);
  if (!parsed) return std::nullopt;
  return mapParsed(*parsed, url, serverPort);
}

bool servesNoPage(std::string_view path) {
  // As the engine will send it: escapes decoded, "." and ".." resolved.
  const std::string decoded = percentDecoded(path);
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= decoded.size()) {
    // A backslash separates like a slash, as URL parsers treat it in http addresses: "/x\..\api"
    // pushes "x", pops it and ends with "api".
    auto end = decoded.find_first_of("/\\", start);
    if (end == std::string::npos) end = decoded.size();
    const std::string segment = decoded.substr(start, end - start);
    if (segment == "..") {
      // A ".." at the root has nothing to remove and is ignored, so "/../api" still counts as
      // "api".
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  if (segments.empty()) return false;
  const std::string& first = segments.front();
  // Only the whole first segment counts: "/api/x" and "//api" match, "/apiary" and "/x/api" do
  // not.
  return first == "api" || first == "ws" || first == "workstream-files";
}

OpenAction openAction(std::string_view url, std::int64_t serverPort) {
  const auto parsed = UrlText::parse(url);
  if (!parsed) return {OpenAction::Kind::dropped, std::string(url)};
  const auto mapped = mapParsed(*parsed, url, serverPort);
  if (isAppScheme(parsed->scheme)) {
    if (!mapped) return {OpenAction::Kind::dropped, std::string(url)};
    const auto page = UrlText::parse(*mapped);
    if (!page || servesNoPage(page->path)) return {OpenAction::Kind::dropped, std::string(url)};
    return {OpenAction::Kind::page, *mapped};
  }
  if (mapped) return {OpenAction::Kind::page, *mapped};
  const std::string& s = parsed->scheme;
  if (s == "http" || s == "https" || s == "mailto")
    return {OpenAction::Kind::system, std::string(url)};
  return {OpenAction::Kind::dropped, std::string(url)};
}

std::optional<std::string> restoredPage(std::string_view text, std::int64_t serverPort) {
  const auto action = openAction(text, serverPort);
  // An address meant for the system's handler also gives nothing, so restoring a tab never starts
  // another program.
  if (action.kind != OpenAction::Kind::page) return std::nullopt;
  return action.url;
}

}  // namespace qm::desktop

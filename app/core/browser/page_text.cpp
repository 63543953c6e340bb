/*
 * Makes the texts a tab derives from its page: a window title, a router script and an address on
 * another port. The functions keep no state, and the two that take an address return nothing when
 * it does not qualify.
 */
#include "core/browser/page_text.h"

#include <nlohmann/json.hpp>

#include "core/browser/own_page.h"
#include "core/browser/url_text.h"

namespace qm::desktop {
namespace {

constexpr std::string_view kTitleSuffix = " \u00b7 Quillmere";

// The length of the space separator or tab that `text` starts or ends with; 0 when none.
std::size_t spaceAt(std::string_view text, bool atEnd) {
  // Matched as UTF-8 byte sequences, so the length returned is 1 for a plain space, 2 for U+00A0
  // and 3 for U+2003. Removing that many bytes never splits a character.
  static constexpr std::string_view kSpaces[] = {
      "\t",           " ",            "\u00a0",       "\u1680",       "\u2000",
      "\u2001",       "\u2002",       "\u2003",       "\u2004",       "\u2005",
      "\u2006",       "\u2007",       "\u2008",       "\u2009",       "\u200a",
      "\u202f",       "\u205f",       "\u3000"};
  for (const auto space : kSpaces) {
    if (atEnd ? text.ends_with(space) : text.starts_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::string clean_title(std::optional<std::string_view> documentTitle) {
  std::string_view title = documentTitle.value_or("");
  while (const std::size_t n = spaceAt(title, false)) title.remove_prefix(n);
  while (const std::size_t n = spaceAt(title, true)) title.remove_suffix(n);
  // Trimming comes first, so a suffix followed by spaces still matches: "Inbox · Quillmere  "
  // gives "Inbox".
  if (title.ends_with(kTitleSuffix)) title.remove_suffix(kTitleSuffix.size());
  return title.empty() ? std::string("Quillmere") : std::string(title);
}

std::optional<std::string> push_state_script(std::string_view url) {
  const auto parsed = UrlText::parse(url);
  if (!parsed) return std::nullopt;
  std::string place = parsed->path.empty() ? "/" : parsed->path;
  if (parsed->query) place += "?" + *parsed->query;
  if (parsed->fragment) place += "#" + *parsed->fragment;
  // The JSON string form as a standard encoder writes it, "/" as "\/".
  const std::string quoted =
      nlohmann::json(place).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  std::string escaped;
  for (const char c : quoted) {
    // "\/" is a valid escape in JSON and JavaScript, so the string keeps its value: /a/b is
    // written \/a\/b.
    if (c == '/') escaped += '\\';
    escaped += c;
  }
  // pushState fires no popstate event itself, so one is dispatched for the router to notice the
  // new address.
  return "history.pushState(null, '', " + escaped +
         "); window.dispatchEvent(new PopStateEvent('popstate'));";
}

std::optional<std::string> rebased_page(std::string_view url, std::int64_t fromPort,
                                        std::int64_t toPort) {
  if (!is_internal(url, fromPort)) return std::nullopt;
  // Dereferenced unchecked below: is_internal() is true only for text that parses.
  auto parsed = UrlText::parse(url);
  parsed->host = "localhost";
  parsed->port = std::to_string(toPort);
  return parsed->str();
}

}  // namespace qm::desktop

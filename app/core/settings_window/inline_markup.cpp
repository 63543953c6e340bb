/*
 * Converts text with double-asterisk bold and backtick code into escaped markup in one
 * left-to-right pass. Everything goes through escapeMarkup, so only the tags added here act as
 * markup.
 */
#include "core/settings_window/inline_markup.h"

namespace qm::desktop {

std::string escapeMarkup(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string inlineMarkup(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const bool bold = text.substr(i).starts_with("**");
    const bool code = !bold && text[i] == '`';
    if (bold || code) {
      const std::string_view mark = bold ? "**" : "`";
      const auto end = text.find(mark, i + mark.size());
      // A mark that is unclosed or encloses nothing is kept as literal text, one character at a
      // time.
      if (end != std::string_view::npos && end > i + mark.size()) {
        // The inner text is only escaped, not scanned again, so backticks inside bold stay
        // visible.
        const auto inner = escapeMarkup(text.substr(i + mark.size(), end - i - mark.size()));
        out += bold ? "<b>" + inner + "</b>" : "<tt>" + inner + "</tt>";
        i = end + mark.size();
        continue;
      }
    }
    out += escapeMarkup(text.substr(i, 1));
    ++i;
  }
  return out;
}

}  // namespace qm::desktop

/*
 * Copies every byte unchanged except the single quote, which a shell cannot escape inside single
 * quotes.
 */
#include "remote/shell_quote.h"

namespace qm::remote {

std::string shell_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (char c : text) {
    if (c == '\'') {
      // Close, quoted mark, reopen: a'b becomes 'a'"'"'b'.
      out += "'\"'\"'";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace qm::remote

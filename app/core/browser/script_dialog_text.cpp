/*
 * Plain text rules for a page's dialogs: one function searches a lower-cased copy of the message
 * for fixed words to pick a button label, the other cuts the message at a blank line.
 */
#include "core/browser/script_dialog_text.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace qm::desktop {

ConfirmButton confirm_button(std::string_view message) {
  static constexpr std::array<std::string_view, 4> kWords = {"delete", "remove", "dissolve",
                                                             "discard"};
  std::string lower(message);
  // The unsigned char parameter matters: a negative char passed to tolower is undefined behaviour.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const std::string_view word : kWords) {
    if (lower.find(word) == std::string::npos) continue;
    std::string label(word);
    label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
    return {label, true};
  }
  return {"OK", false};
}

DialogText split_message(std::string_view message) {
  const auto gap = message.find("\n\n");
  if (gap == std::string_view::npos) return {std::string(message), {}};
  // The first gap cuts and later ones stay: "a\n\nb\n\nc" gives "a" and "b\n\nc".
  return {std::string(message.substr(0, gap)), std::string(message.substr(gap + 2))};
}

}  // namespace qm::desktop

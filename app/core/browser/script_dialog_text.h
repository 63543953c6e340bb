#pragma once
// The texts of a page's alert, confirm and prompt dialogs. A message's first
// paragraph is the dialog's message, the rest its secondary text; a confirm
// that speaks of deleting, removing, dissolving or discarding names its first
// button after that word and marks it destructive. Pure; any thread.
#include <string>
#include <string_view>

namespace qm::desktop {

struct ConfirmButton {
  std::string label;  // "Delete", "Remove", "Dissolve", "Discard" or "OK"
  bool destructive = false;
  friend bool operator==(const ConfirmButton&, const ConfirmButton&) = default;
};

// The first word of the list (delete, remove, dissolve, discard) found anywhere
// in the lower-cased message, in the list's order, not the message's.
ConfirmButton confirm_button(std::string_view message);

struct DialogText {
  std::string message;
  std::string secondary;  // empty when the message has one paragraph
  friend bool operator==(const DialogText&, const DialogText&) = default;
};

// Split at every "\n\n": the first piece, and the others joined by "\n\n".
DialogText split_message(std::string_view message);

}  // namespace qm::desktop

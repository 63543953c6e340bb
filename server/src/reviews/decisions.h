#pragma once
// The reviewer's verdict on a review, separate from its lifecycle status.
// Compared byte for byte: neither trimmed nor case-folded, so a verdict a
// client misspells is refused instead of stored as something else.
#include <string_view>

namespace qm::reviews {

// Exactly "approved", "approve_after_addressing" or "changes_requested".
inline bool decision_is_known(std::string_view text) {
  return text == "approved" || text == "approve_after_addressing" || text == "changes_requested";
}

}  // namespace qm::reviews

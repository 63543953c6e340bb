/*
 * Judges an id by its length and digits alone, without asking git whether the object exists.
 */
#include "base/object_id.h"

namespace qm::base {

namespace {

// Gives true for empty text, so both callers test the length as well.
bool all_hex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool is_full_object_id(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) && all_hex(text);
}

bool is_object_id_or_abbreviation(std::string_view text) {
  return text.size() >= 7 && text.size() <= 64 && all_hex(text);
}

}  // namespace qm::base

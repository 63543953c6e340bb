/*
 * Cuts NUL-framed text into fields, each call dropping one field and its NUL from the remainder.
 */
#include "git/nul_fields.h"

namespace qm::git {

std::string_view NulFields::next() {
  const std::size_t end = rest_.find('\0');
  const std::string_view field = rest_.substr(0, end);
  rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end + 1);
  return field;
}

}  // namespace qm::git

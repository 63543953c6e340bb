/*
 * Builds an unresolved view reference by moving the query fields in; an absent key becomes the
 * empty string.
 */
#include "views/view_ref.h"

#include <utility>

namespace qm::views {

ViewRef view_ref_from_query(std::string kind, std::optional<std::string> key,
                            std::optional<std::string> branch) {
  return ViewRef{std::move(kind), std::move(key).value_or(""), std::move(branch), std::nullopt,
                 std::nullopt};
}

}  // namespace qm::views

#pragma once
// Resolving a URL reference against a base address as RFC 3986 section 5.2
// does: a path with or without a leading "/" lands under the base's root
// ("x" against "http://h:1" is "http://h:1/x"), dot segments are removed, and
// a full address replaces the base. Plain functions.
#include <optional>
#include <string>
#include <string_view>

namespace qm::desktop::automation {

// Nothing when `base` is no absolute URL or the result is not a valid one
// (a space or another character RFC 3986 does not allow, a bad "%" triplet).
std::optional<std::string> resolveReference(std::string_view base, std::string_view reference);

}  // namespace qm::desktop::automation

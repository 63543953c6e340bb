#pragma once
// The server's name and version, as printed by --version, logged at start and
// answered by the health reply.
#include <string_view>

namespace qm::base {

inline constexpr std::string_view kVersion = "2.0.0";
// "Quillmere 2.0.0"
inline constexpr std::string_view kNameAndVersion = "Quillmere 2.0.0";

}  // namespace qm::base

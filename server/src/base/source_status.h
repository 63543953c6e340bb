#pragma once
// How a repository source answered when it was last reached: the status kept
// in its row and the one a failed remote run is classified as. It lives here
// because both the git layer (which classifies) and the store (which keeps it)
// speak it.
#include <string_view>

namespace qm {

enum class SourceStatus { online, offline, auth_failed, host_key_failed, unknown };

// Exactly one of the four known names (case-sensitive); anything else is unknown.
SourceStatus parse_source_status(std::string_view text);
std::string_view to_text(SourceStatus status);

}  // namespace qm

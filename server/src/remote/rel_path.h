#pragma once
// The one check of a repository path relative to a source root. Every such path
// passes it before it is joined under a root or put into a command, local or
// remote, so none can climb out of the root or split a command line.
#include <string>
#include <string_view>
#include <variant>

namespace qm::remote {

// The cleaned path, or the message that refuses it.
struct RelPathRefused {
  std::string message;
};
using CheckedRelPath = std::variant<std::string, RelPathRefused>;

// Trims Unicode white space at both ends, then every trailing "/". Refuses an
// empty result ("rel_path is required"), a leading "/", an empty, "." or ".."
// component, and a NUL, line feed, carriage return or backslash anywhere.
CheckedRelPath validate_rel_path(std::string_view text);

}  // namespace qm::remote

/*
 * Trims the text, then checks it piece by piece between slashes; one bad piece refuses the whole
 * path.
 */
#include "remote/rel_path.h"

#include "base/whitespace.h"

namespace qm::remote {

namespace {

constexpr std::string_view kRequired = "rel_path is required";
constexpr std::string_view kUnsafe = "rel_path must be a safe relative path without '.' or '..'";

bool safe_component(std::string_view piece) {
  return !piece.empty() && piece != "." && piece != "..";
}

}  // namespace

CheckedRelPath validate_rel_path(std::string_view text) {
  std::string_view path = base::trim_unicode_whitespace(text);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return RelPathRefused{std::string(kRequired)};
  // The explicit length 4 keeps the leading NUL in the set; without it the literal would end there
  // and match nothing.
  if (path.find_first_of(std::string_view("\0\n\r\\", 4)) != std::string_view::npos) {
    return RelPathRefused{std::string(kUnsafe)};
  }
  for (std::string_view rest = path;;) {
    const auto slash = rest.find('/');
    // A leading slash gives an empty first piece, so "/a" is refused here, as is "a//b".
    if (!safe_component(rest.substr(0, slash))) return RelPathRefused{std::string(kUnsafe)};
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::string(path);
}

}  // namespace qm::remote

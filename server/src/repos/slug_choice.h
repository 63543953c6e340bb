#pragma once
// The slug a folder is watched under. Slugs are unique over every repo row,
// unwatched ones included, so an unwatched folder keeps its slug reserved and a
// re-add finds it again.
//
// Pure: whether a slug is taken is asked through `taken`, which the caller
// answers from the database inside the transaction that then stores the row,
// so no other add can take the chosen slug in between.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qm::repos {

// "/api/repos/browse" is a route of its own and wins over "/api/repos/{slug}",
// so a repository under this slug could never be unwatched or renamed; no new
// choice takes it.
inline constexpr std::string_view kReservedSlug = "browse";

struct SlugWanted {
  std::optional<std::string> requested;  // from the request, as sent
  std::optional<std::string> existing;   // the folder's own row's slug, if it has a row
  std::string display_name;              // the folder's last path component
  std::string source_label;              // "Local" for the code folder
};

// A requested slug (slugified) that another folder holds, or the reserved one.
struct SlugInUse {
  std::string slug;
};

// `taken(slug)`: another folder's row holds it.
using SlugTaken = std::function<bool(std::string_view)>;

// The base is the slugified requested slug, else the folder's own slug, else
// the slugified display name. A requested base must be free (else SlugInUse);
// otherwise the first free of: the base, "{name}-{label}" slugified, then that
// followed by "-2", "-3", ... The folder's own existing slug is kept even
// where it is the reserved one (rows made before the reservation keep theirs).
std::variant<std::string, SlugInUse> choose_slug(const SlugWanted& wanted, const SlugTaken& taken);

}  // namespace qm::repos

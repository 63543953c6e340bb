/*
 * Settles on one slug by trying candidates in turn, and only an explicit request can end in a
 * refusal.
 */
#include "repos/slug_choice.h"

#include "base/slug.h"

namespace qm::repos {

std::variant<std::string, SlugInUse> choose_slug(const SlugWanted& wanted, const SlugTaken& taken) {
  auto unusable = [&taken](std::string_view slug) { return slug == kReservedSlug || taken(slug); };
  if (wanted.requested) {
    std::string base = base::slugify(*wanted.requested);
    if (unusable(base)) return SlugInUse{std::move(base)};
    return base;
  }
  std::string base = base::slugify(wanted.existing.value_or(wanted.display_name));
  // The stored slug counts as kept only if slugifying leaves it unchanged; then the reserved check
  // is skipped, so a row holding "browse" stays "browse".
  const bool own = wanted.existing && base == *wanted.existing;
  if (own ? !taken(base) : !unusable(base)) return base;
  const std::string candidate = base::slugify(wanted.display_name + "-" + wanted.source_label);
  if (!unusable(candidate)) return candidate;
  for (unsigned n = 2;; ++n) {
    std::string numbered = candidate + "-" + std::to_string(n);
    if (!unusable(numbered)) return numbered;
  }
}

}  // namespace qm::repos

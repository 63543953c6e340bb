#include "base/path_containment.h"

#include <stdlib.h>

#include <memory>

#include "base/path_components.h"

namespace qm::base {

std::optional<std::filesystem::path> real_path(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return std::nullopt;
  return std::filesystem::path(resolved.get());
}

std::optional<std::filesystem::path> canonical_path_within(const std::filesystem::path& root,
                                                           const std::filesystem::path& rel) {
  // An absolute `rel` would replace `root` in the join below, and one that names
  // a place inside the root would then pass the containment test.
  if (rel.empty() || rel.is_absolute()) return std::nullopt;
  const auto canonical_root = real_path(root);
  if (!canonical_root) return std::nullopt;

  const auto comps = path_components(root / rel);
  if (comps.empty() || (comps.size() == 1 && comps.front() == "/")) return std::nullopt;
  const std::string& name = comps.back();
  const auto parent = real_path(path_from_components(comps.begin(), comps.end() - 1));
  if (!parent || !path_starts_with(*parent, *canonical_root)) return std::nullopt;
  if (name == ".." || name == "." || name == "/") return std::nullopt;

  auto candidate = *parent / name;
  const auto target = real_path(candidate);
  // A name that does not exist yet (or a dangling link) is the caller's to create.
  if (!target) return candidate;
  if (!path_starts_with(*target, *canonical_root)) return std::nullopt;
  return candidate;
}

}  // namespace qm::base

/*
 * Sorts one changed path into git state, working-tree file, ignored or full rescan, by comparing
 * text alone. The path is cut against each known prefix, the remainder is split into components,
 * and the first matching rule decides. Git directories are tried before checkout roots, so a git
 * directory lying inside a checkout is still judged by the git rules. The helpers pass views into
 * the caller's path, which must outlive them.
 */
#include "fswatch/classify.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/utf8.h"

namespace qm::fswatch {

namespace {

constexpr std::array<std::string_view, 15> kNoiseNames = {
    ".git",        ".next",        ".build",        ".turbo",      ".gradle",
    ".terraform",  "__pycache__",  ".mypy_cache",   ".ruff_cache", "DerivedData",
    ".svelte-kit", "node_modules", ".pytest_cache", "venv",        ".venv",
};

constexpr std::string_view kNoindexSuffix = ".noindex";

// The text of `path` below `prefix` ("" for the prefix itself), or nothing.
// Whole components only: "/r/ab" is not below "/r/a".
std::optional<std::string_view> below(std::string_view path, std::string_view prefix) {
  while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
  if (!path.starts_with(prefix)) return std::nullopt;
  std::string_view rest = path.substr(prefix.size());
  if (rest.empty()) return rest;
  // The root prefix already consumed the separator, so "/a" leaves "a" and the slash test below
  // would wrongly reject it.
  if (prefix == "/") return rest;
  if (rest.front() != '/') return std::nullopt;
  return rest.substr(1);
}

// Splits on "/"; empty components (doubled or trailing slashes) are dropped.
std::vector<std::string_view> split(std::string_view rest) {
  std::vector<std::string_view> parts;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return parts;
}

// An empty `rest`, the git directory itself, counts as a state change with `refs` false.
PathClass git_class(std::string_view rest) {
  std::vector<std::string_view> parts = split(rest);
  std::string_view first = parts.empty() ? std::string_view() : parts.front();
  if (first == "objects" || first == "logs") return {PathClass::Kind::Ignored, {}, false};
  return {PathClass::Kind::GitStateChanged, {}, first == "refs" || first == "packed-refs"};
}

}  // namespace

bool is_noise_name(std::string_view name) {
  return std::find(kNoiseNames.begin(), kNoiseNames.end(), name) != kNoiseNames.end();
}

bool is_ignored_work_tree_path(const std::vector<std::string>& components) {
  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::string& c = components[i];
    if (is_noise_name(c)) return true;
    // The last component is exempt: "x.noindex" itself is reported, while "x.noindex/y" is
    // ignored.
    if (i + 1 < components.size() && c.size() >= kNoindexSuffix.size() &&
        std::string_view(c).ends_with(kNoindexSuffix)) {
      return true;
    }
  }
  return false;
}

GitPathKind git_path_kind(const std::filesystem::path& rel) {
  return git_class(rel.native()).kind == PathClass::Kind::Ignored ? GitPathKind::Ignored
                                                                  : GitPathKind::StateChanged;
}

PathClass classify_path(const WatchPrefixes& prefixes, const std::filesystem::path& path) {
  const std::string& text = path.native();
  for (const std::filesystem::path& dir : prefixes.git_dirs) {
    if (auto rest = below(text, dir.native())) return git_class(*rest);
  }
  for (const std::filesystem::path& root : prefixes.work_tree) {
    std::optional<std::string_view> rest = below(text, root.native());
    if (!rest) continue;
    std::vector<std::string_view> parts = split(*rest);
    if (parts.empty()) return {PathClass::Kind::Ignored, {}, false};
    if (parts.front() == ".git") {
      // Only slashes can precede the first component, so `find` lands on it and 4 is its length.
      // For ".git/refs/heads/x" this leaves "/refs/heads/x"; `split` drops the leading slash and
      // `refs` becomes true.
      std::string_view after = rest->substr(rest->find(".git") + 4);
      return git_class(after);
    }
    std::vector<std::string> components;
    components.reserve(parts.size());
    for (std::string_view part : parts) {
      // Tested before the noise names, so "node_modules/../src" asks for a rescan instead of being
      // ignored.
      if (part == "." || part == "..") return {PathClass::Kind::FullRescan, {}, false};
      components.push_back(base::is_valid_utf8(part) ? std::string(part) : base::lossy_utf8(part));
    }
    if (is_ignored_work_tree_path(components)) return {PathClass::Kind::Ignored, {}, false};
    std::string rel;
    // Rejoining the components normalises slashes: "a//b/" becomes "a/b".
    for (const std::string& c : components) {
      if (!rel.empty()) rel += '/';
      rel += c;
    }
    return {PathClass::Kind::WorkTree, std::move(rel), false};
  }
  // Reached only when no prefix matched, so there is no relative path to report.
  return {PathClass::Kind::FullRescan, {}, false};
}

}  // namespace qm::fswatch

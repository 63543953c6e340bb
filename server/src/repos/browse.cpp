#include "repos/browse.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/orderings.h"
#include "base/path_components.h"
#include "base/utf8.h"
#include "git/worktrees.h"
#include "repos/checkout.h"
#include "repos/paths.h"

namespace qm::repos {

namespace {

// Sorted, for the binary search.
constexpr std::array<std::string_view, 13> kSkippedNames = {
    "Applications", "DerivedData", "Library",      "Movies", "Music",  "Pictures", "Public",
    "build",        "dist",        "node_modules", "target", "vendor", "venv",
};

// `prefix` is the folder's path below the root with a trailing "/" (empty for
// the root); it is extended for each child and restored before returning.
void walk(os::FolderListing& folder, std::string& prefix, int depth,
          std::vector<std::string>& out) {
  std::vector<std::string> names = candidate_subfolders(folder);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (has_git_dir_at(folder.fd(), name.c_str())) {
      out.push_back(prefix + name);
      continue;
    }
    if (depth >= kBrowseDepth) continue;
    std::error_code ec;
    os::FolderListing child = folder.open_child(name.c_str(), ec);
    if (ec) continue;
    const std::size_t restore = prefix.size();
    prefix += name;
    prefix += '/';
    walk(child, prefix, depth + 1, out);
    prefix.resize(restore);
  }
}

std::string lossy(std::string_view raw) {
  return base::is_valid_utf8(raw) ? std::string(raw) : base::lossy_utf8(raw);
}

bool has_worktrees_folder(const std::filesystem::path& checkout) {
  std::error_code ec;
  return std::filesystem::is_directory(checkout / ".git" / "worktrees", ec);
}

}  // namespace

bool is_skipped_folder_name(std::string_view name) {
  static_assert(std::is_sorted(kSkippedNames.begin(), kSkippedNames.end()));
  return std::binary_search(kSkippedNames.begin(), kSkippedNames.end(), name);
}

std::vector<std::string> candidate_subfolders(os::FolderListing& listing) {
  std::vector<std::string> names;
  while (auto entry = listing.next()) {
    if (entry->type != os::EntryType::folder) continue;
    // A name that is not UTF-8 could match neither rule once replaced, so the
    // raw bytes are tested as they are.
    if (entry->name.starts_with('.') || is_skipped_folder_name(entry->name)) continue;
    names.emplace_back(entry->name);
  }
  return names;
}

std::error_code find_repositories(const std::filesystem::path& root,
                                  const std::filesystem::path& folder, int depth,
                                  std::vector<std::string>& out) {
  std::error_code ec;
  os::FolderListing listing = os::FolderListing::open(folder, ec);
  if (ec) return ec;
  std::string prefix;
  if (auto below = base::strip_path_prefix(folder, root); below && !below->empty()) {
    prefix = below->generic_string() + "/";
  }
  walk(listing, prefix, depth, out);
  return {};
}

std::vector<BrowseFound> browse_code_root(const Config& config) {
  const std::filesystem::path& root = config.code_root;
  std::vector<std::string> found;
  (void)find_repositories(root, root, 1, found);

  // Each path is lower-cased once, not once per comparison.
  struct Keyed {
    std::string key;
    std::string raw;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(found.size());
  for (std::string& raw : found)
    keyed.push_back({ordering::unicode_lowercase(raw), std::move(raw)});
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const Keyed& a, const Keyed& b) { return a.key < b.key; });

  std::vector<BrowseFound> out;
  out.reserve(keyed.size());
  for (const Keyed& k : keyed) {
    std::string rel_path = lossy(k.raw);
    out.push_back({rel_path, std::nullopt, std::nullopt});
    const std::filesystem::path checkout = root / k.raw;
    if (!has_worktrees_folder(checkout)) continue;
    for (const git::WorktreeEntry& wt : git::list_worktrees(checkout)) {
      if (wt.is_main || wt.prunable) continue;
      const auto local = to_local_path(config, std::filesystem::path(wt.path));
      if (!local) continue;
      const auto below = base::strip_path_prefix(*local, root);
      if (!below) continue;
      out.push_back({lossy(below->generic_string()), rel_path, wt.branch});
    }
  }
  return out;
}

}  // namespace qm::repos

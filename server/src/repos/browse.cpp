#include "repos/browse.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "base/orderings.h"
#include "base/path_components.h"
#include "base/utf8.h"
#include "git/worktrees.h"
#include "repos/checkout.h"
#include "repos/paths.h"
#include "runtime/job_flags.h"

namespace qm::repos {

namespace {

// How many worktree listings run at once: half the ordinary git limiter, so a
// browse never holds every permit.
constexpr std::size_t kWorktreeListings = 4;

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

// git worktree list of each checkout, in the same order. A git run costs about
// as much as the whole walk, so a few run side by side; each still takes its
// permit of the ordinary git limiter, and each thread carries the caller's
// CancelFlag so an abandoned request stops them all.
std::vector<std::vector<git::WorktreeEntry>> list_worktrees_of(
    const std::vector<std::filesystem::path>& checkouts) {
  std::vector<std::vector<git::WorktreeEntry>> lists(checkouts.size());
  if (checkouts.empty()) return lists;
  std::vector<std::exception_ptr> errors(checkouts.size());
  std::atomic<std::size_t> next{0};
  const std::optional<CancelFlag> flag = runtime::current_cancel_flag();
  auto drain = [&] {
    runtime::with_cancel_flag(flag, [&] {
      for (std::size_t i = next++; i < checkouts.size(); i = next++) {
        try {
          lists[i] = git::list_worktrees(checkouts[i]);
        } catch (...) {
          errors[i] = std::current_exception();
        }
      }
    });
  };
  std::vector<std::thread> helpers;
  const std::size_t wanted = std::min(checkouts.size(), kWorktreeListings) - 1;
  for (std::size_t i = 0; i < wanted; ++i) {
    try {
      helpers.emplace_back(drain);
    } catch (const std::system_error&) {
      break;  // fewer helpers; this thread lists the rest
    }
  }
  drain();
  for (std::thread& t : helpers) t.join();
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  return lists;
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

  std::vector<std::filesystem::path> with_worktrees;
  std::vector<std::size_t> listing_of(keyed.size(), SIZE_MAX);
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    std::filesystem::path checkout = root / keyed[i].raw;
    if (!has_worktrees_folder(checkout)) continue;
    listing_of[i] = with_worktrees.size();
    with_worktrees.push_back(std::move(checkout));
  }
  const auto listings = list_worktrees_of(with_worktrees);

  std::vector<BrowseFound> out;
  out.reserve(keyed.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    std::string rel_path = lossy(keyed[i].raw);
    out.push_back({rel_path, std::nullopt, std::nullopt});
    if (listing_of[i] == SIZE_MAX) continue;
    for (const git::WorktreeEntry& wt : listings[listing_of[i]]) {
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

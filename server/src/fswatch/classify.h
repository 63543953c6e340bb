#pragma once
// How one changed path counts: the rules that keep dependency folders, build
// output and object writes out of the indexer's and the poller's way. Pure
// functions over path texts; no file is read.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qm::fswatch {

// True for the folder names whose contents are never indexed nor watched
// (".git", "node_modules", ".venv", ... compared byte for byte).
bool is_noise_name(std::string_view name);

// True when a working-tree path ("/"-separated components) is ignored: a
// component is a noise name, or a component other than the last is at least
// 8 bytes long and ends with ".noindex".
bool is_ignored_work_tree_path(const std::vector<std::string>& components);

enum class GitPathKind { StateChanged, Ignored };

// A path relative to a git directory: object and reflog writes ("objects/...",
// "logs/...") are ignored; everything else (HEAD, index, refs, packed-refs,
// the state files of an operation) changes git state.
GitPathKind git_path_kind(const std::filesystem::path& rel);

// The prefixes a watcher's paths are judged against.
struct WatchPrefixes {
  // The checkout path, then its canonical form when that differs.
  std::vector<std::filesystem::path> work_tree;
  // Each separate git directory, each followed by its canonical form when that
  // differs; empty when ".git" is a folder inside the checkout.
  std::vector<std::filesystem::path> git_dirs;
};

struct PathClass {
  enum class Kind { GitStateChanged, Ignored, FullRescan, WorkTree };
  Kind kind = Kind::Ignored;
  std::string rel;  // the working-tree path when kind is WorkTree
  // A git path under "refs/" or "packed-refs": a ref may have been edited in place.
  bool refs = false;
};

// Classifies one absolute path: git-directory prefixes first, then the work
// tree ("" and noise ignored, ".git/..." as a git path, "." or ".." a full
// rescan), and a path under no prefix needs a full rescan.
PathClass classify_path(const WatchPrefixes& prefixes, const std::filesystem::path& path);

}  // namespace qm::fswatch

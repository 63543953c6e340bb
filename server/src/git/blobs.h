#pragma once
// Files at a revision, read through git under the content policy of files.h:
// a file's text (not shown when over the caller's limit or binary), and the
// list of every file of a revision's tree.
//
// Every git run goes through the command layer (limiter, 120 s limit, the
// request's cancel flag). Stateless; run on blocking jobs, any number at once.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/location.h"

namespace qm::git {

// The text of `path` at `rev`, or nothing when it is larger than `limit` bytes
// (judged from its size alone, without transferring it) or binary. A file of
// exactly `limit` bytes is read. Only a file is content: a folder (or an empty
// path, the root folder) fails like a missing path. Throws GitError with git's
// text (an unknown revision, a path missing at it, not a file) or the refusal of
// a revision beginning with "-".
std::optional<std::string> read_blob(const git::RepoLocation& location, std::string_view rev,
                                     std::string_view path, std::uint64_t limit);
// The same in a checkout folder (git finds its directory itself).
std::optional<std::string> read_blob_in(const std::filesystem::path& dir, std::string_view rev,
                                        std::string_view path, std::uint64_t limit);

struct TreeListing {
  std::vector<std::string> paths;  // files only, sorted by bytes
  bool truncated = false;          // more than `max` files; the first `max` kept

  bool operator==(const TreeListing&) const = default;
};

// Every file of the tree at `rev`, subfolders walked. Throws GitError with git's text.
TreeListing list_tree_paths(const std::filesystem::path& dir, std::string_view rev,
                            std::size_t max);

}  // namespace qm::git

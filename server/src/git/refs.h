#pragma once
// RefsSnapshot: a checkout's refs at one moment: where HEAD points and the id of
// every local and remote-tracking branch. The poller takes one per watched
// repository several times a second and compares it with the previous one, so
// read_refs reads the git directory's files directly (HEAD, the loose refs under
// refs/heads and refs/remotes, packed-refs) and starts git only when it cannot
// make sense of them.
//
// Stateless; safe on any number of threads at once. Runs on blocking jobs.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/location.h"

namespace qm::git {

struct RefsSnapshot {
  // The id HEAD resolves to; empty for an unborn branch or a ref outside the
  // two folders read (and, from git, whenever git cannot resolve HEAD).
  std::string head;
  // The full ref HEAD points to ("refs/heads/main"); absent when detached.
  std::optional<std::string> head_ref;
  // Full ref name -> object id, in byte order of the names. Local branches
  // ("refs/heads/...") and remote-tracking branches ("refs/remotes/...") only.
  std::map<std::string, std::string> refs;

  bool operator==(const RefsSnapshot&) const = default;
};

// The snapshot of a checkout. Falls back to git (for-each-ref, rev-parse,
// symbolic-ref) when no git directory is found, HEAD is unreadable or not in a
// form known here, or the repository keeps its refs in the reftable format.
// Throws git::GitError with the runner's text when that fallback's
// for-each-ref fails. The git reading also lists symbolic refs such as
// refs/remotes/origin/HEAD; the direct reading never does.
RefsSnapshot read_refs(const RepoLocation& location);

// The direct reading alone: nothing where read_refs would ask git.
std::optional<RefsSnapshot> read_refs_from_files(const GitDirs& dirs);

// The current branch: head_ref without "refs/heads/"; nothing when HEAD is
// detached or points outside refs/heads.
std::optional<std::string> strip_heads_prefix(const RefsSnapshot& snapshot);

// Adds every loose ref under `folder` to `refs`, named `prefix` + "/" + the path
// below `folder`. Folders more than 16 levels deep are not read; unreadable
// entries, symbolic refs, files that hold no object id and names ending in
// ".lock" (git's lock files, never refs) are skipped.
void read_loose_refs(const std::filesystem::path& folder, const std::string& prefix,
                     std::map<std::string, std::string>& refs, unsigned depth);

// The pieces of the direct reading that the poller's cached reading
// (git/refs_cache.h) shares, so both give the same answers.
namespace detail {
inline constexpr unsigned kMaxLooseDepth = 16;
// Called for each folder the walk of loose refs reaches, open as `fd`, with its
// path and full ref name; gives the raw names of the subfolders to walk into.
using LooseFolderVisit = std::function<std::vector<std::string>(int fd, const std::string& path,
                                                                const std::string& prefix)>;
// The one walk of loose refs, for read_loose_refs and the poller's cache: from
// the folder `top` (ref name `prefix`, `depth` levels below refs/heads or
// refs/remotes) down to kMaxLooseDepth levels, by descriptors, never through a
// link below `top`, so neither a deep nest nor a long path nor a link loop
// makes it read more or less than that.
void walk_loose_refs(const std::filesystem::path& top, const std::string& prefix, unsigned depth,
                     const LooseFolderVisit& visit);
// One folder of loose refs, open as `fd` (still the caller's): each ref file
// directly inside goes into `refs` as `prefix`/name, each subfolder's raw name
// into `subfolders`. Only regular files of at most 4096 bytes holding an object
// id are refs; "*.lock" entries and entries of unknown type are skipped.
void list_loose_folder(int fd, const std::string& prefix, std::map<std::string, std::string>& refs,
                       std::vector<std::string>& subfolders);
// A small regular file's bytes (at most 4096), opened without blocking;
// nothing otherwise (a FIFO or device is never opened).
std::optional<std::string> read_small_file(int dir_fd, const char* name);
// Adds the heads and remotes of a packed-refs text; entries already present win.
void parse_packed_refs(std::string_view text, std::map<std::string, std::string>& refs);
// Sets head and head_ref from HEAD's text and the refs read; false when HEAD
// is in no form known here.
bool resolve_head(std::string_view head_text, RefsSnapshot& snapshot);
}  // namespace detail

}  // namespace qm::git

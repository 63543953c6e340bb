#pragma once
// RefsCache: read_refs_from_files for a caller that asks again and again (the
// poller, several times a second), re-reading only what moved.
//
// git writes every loose ref by creating "<name>.lock" and renaming it, and
// deletes by unlinking, so any change of a ref changes its folder's stamp
// (mtime, inode, size); packed-refs is replaced whole. The cache keeps each
// refs folder's stamp with the refs and subfolders read from it, and
// packed-refs' stamp with its parse, and reads a folder or file again only
// when its stamp changed. A stamp younger than the file system's timestamp
// granularity (kRacyWindow) proves nothing, as git treats a racily clean index
// entry: such a folder is read again at the next call too. A ref edited in
// place keeps its folder's stamp; the caller forces a full read for that
// (on file events under refs/), and every kFullReadPeriod one happens anyway.
// A full read lists every folder again but parses packed-refs only when its
// own stamp moved (its stamp is the file's, which any write changes), and a
// read that finds what the last one found returns the very same snapshot: a
// repository with hundreds of thousands of packed refs at rest costs a few
// stats per call, and neither a parse nor a copy of its refs.
//
// still_current() answers the caller that only wants to know whether anything
// moved, from stamps alone: a handful of stats that all succeed, nothing
// opened. Besides the refs folders it compares the git directory's own stamp,
// which changes whenever an entry of it is created, removed or renamed over
// (git replaces HEAD and packed-refs by a rename, and an operation's state
// files and index.lock appear there), so a current answer also says that no
// such entry came or went.
//
// Not thread-safe: one owner, one call at a time.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "git/location.h"
#include "git/refs.h"

namespace qm::git {

class RefsCache {
 public:
  static constexpr std::chrono::milliseconds kRacyWindow{100};
  static constexpr std::chrono::seconds kFullReadPeriod{10};

  struct Result {
    // The same answer as read_refs_from_files(dirs); null where it gives nothing.
    std::shared_ptr<const RefsSnapshot> snapshot;
    // The snapshot is the very one the previous call returned: nothing was read
    // that could have changed it.
    bool unchanged = false;
  };

  // `force_full` reads every folder and file afresh.
  Result read(const GitDirs& dirs, bool force_full);

  // True when the last read's snapshot still holds as far as stamps tell: the
  // last read gave one, its git directory is its common directory (a plain
  // repository, not a linked worktree), the full-read period has not run out,
  // none of the stamps taken then was racy, and the git directory, HEAD,
  // packed-refs (when it was there), the refs folder and every refs folder
  // read have the same stamps now.
  bool still_current() const;
  // The snapshot the last read returned; null when it returned none.
  const std::shared_ptr<const RefsSnapshot>& last() const { return last_; }
  // How many times packed-refs was parsed, for a test to read.
  std::size_t packed_parses() const { return packed_parses_; }

  struct Stamp {
    struct timespec mtime {};
    ino_t inode = 0;
    dev_t device = 0;
    off_t size = 0;
    bool operator==(const Stamp& o) const;
  };

 private:
  struct Folder {
    Stamp stamp;
    bool racy = false;
    std::map<std::string, std::string> refs;  // the files directly inside
    std::vector<std::string> subfolders;      // entry names (raw bytes)
  };
  struct Packed {
    bool present = false;
    Stamp stamp;
    bool racy = false;
    std::map<std::string, std::string> refs;
  };

  // Re-reads or reuses the folder `top` (ref name `prefix`) and every folder
  // below it that the one walk of loose refs reaches; true when anything read
  // afresh differs from what was read before. Visited folders go into `live`.
  bool visit(const std::string& top, const std::string& prefix, bool force,
             std::map<std::string, Folder>& live);
  // Parses packed-refs again when its stamp moved; true when its refs differ.
  bool refresh_packed(const std::filesystem::path& common_dir);

  // A stamp taken before a read, and whether it was too young to trust.
  struct Taken {
    bool present = false;
    Stamp stamp;
    bool racy = false;
  };

  GitDirs dirs_;
  Taken git_dir_stamp_;
  Taken head_stamp_;
  Taken refs_dir_stamp_;
  std::map<std::string, Folder> folders_;  // by path
  Packed packed_;
  std::string head_text_;
  std::shared_ptr<const RefsSnapshot> last_;
  std::chrono::steady_clock::time_point last_full_{};
  std::size_t packed_parses_ = 0;
};

// A RefsCache for readers on several threads at once (a repository's request
// handlers): one lock, held for one read, so each reader gets what a full
// direct reading would give at about the cost of the stamps.
class SharedRefsCache {
 public:
  // RefsCache::read's snapshot; null where read_refs_from_files gives nothing.
  // `in_place_edits` counts the changes under refs/ a file watcher saw
  // (PendingChanges::refs_touches): when it differs from the last call's, a
  // ref may have been edited in place and every folder and file is read afresh.
  std::shared_ptr<const RefsSnapshot> read(const GitDirs& dirs, std::uint64_t in_place_edits) {
    std::lock_guard lock(mu_);
    const bool force_full = in_place_edits != seen_edits_;
    seen_edits_ = in_place_edits;
    return cache_.read(dirs, force_full).snapshot;
  }

 private:
  std::mutex mu_;
  RefsCache cache_;
  std::uint64_t seen_edits_ = 0;
};

}  // namespace qm::git

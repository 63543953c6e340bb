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
//
// Not thread-safe: one owner, one call at a time.
#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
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

  // Re-reads or reuses the folder `path` (ref name `prefix`) and its subfolders;
  // true when anything was read afresh. Visited folders go into `live`.
  bool visit(const std::string& path, const std::string& prefix, unsigned depth, bool force,
             std::map<std::string, Folder>& live);
  bool refresh_packed(const std::filesystem::path& common_dir, bool force);

  GitDirs dirs_;
  std::map<std::string, Folder> folders_;  // by path
  Packed packed_;
  std::string head_text_;
  std::shared_ptr<const RefsSnapshot> last_;
  std::chrono::steady_clock::time_point last_full_{};
};

}  // namespace qm::git

#pragma once
// StablePaths: a bounded set of absolute paths, each kept from a check that
// found it good until anything could have changed what it names: an entry on
// the path (a folder from "/" down, or the last entry itself) created,
// removed, renamed over or given other attributes. Each folder on the path is
// watched for the one name of the path inside it (inotify), so changes beside
// the path or inside the last entry keep it.
//
// A caller that checked a path once (a checkout's ".git") asks contains()
// instead of checking again. contains() touches no file: it reads the
// notifications queued so far, and the kernel queues one before the system
// call that made the change returns, so every change made before the call is
// seen.
//
// Only an absolute, lexically normal path whose folders and last entry are no
// links is kept (a link's target may change without an event on the path);
// any other path is checked every time, as is every path once `capacity` are
// kept or the watches run out. A file system mounted over a folder of the
// path is not seen.
//
// Thread-safe. contains() never waits for the file system; add_if() does (it
// watches each folder and runs the check) and belongs on a blocking job.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "os/unique_fd.h"

namespace qm::os {

class StablePaths {
 public:
  explicit StablePaths(std::size_t capacity = 1024);
  StablePaths(const StablePaths&) = delete;
  StablePaths& operator=(const StablePaths&) = delete;

  // Whether `path` is kept: checked good and nothing on it changed since.
  bool contains(const std::filesystem::path& path);

  // Watches the path, then runs `holds`; keeps the path when `holds` answered
  // true and nothing on the path changed from the start of the watches. Gives
  // what `holds` answered.
  bool add_if(const std::filesystem::path& path, const std::function<bool()>& holds);

  std::size_t size() const;

 private:
  struct Use {
    std::string path;  // the kept path
    std::string name;  // the entry of the path inside the watched folder
  };

  void drain_locked();
  void forget_locked(const std::string& path);
  void unwatch_locked(int wd);

  const std::size_t capacity_;
  UniqueFd inotify_;
  mutable std::mutex mu_;
  // Kept paths with their watches (descriptor, name inside that folder).
  std::unordered_map<std::string, std::vector<std::pair<int, std::string>>> kept_;
  std::unordered_map<int, std::vector<Use>> uses_;
  // add_if calls between their first watch and their verdict, with the names
  // on their path: a notification about one of those names, or about a folder
  // itself, may concern their path, whose watches are not recorded yet.
  struct Arming {
    std::vector<std::string> names;
    bool disturbed = false;
  };
  std::map<std::uint64_t, Arming> arming_;
  // Watches removed whose last notification (IN_IGNORED) has not been read:
  // it is about no path, and must not spoil an add_if arming meanwhile.
  std::unordered_set<int> retired_;
  std::uint64_t next_arming_ = 0;
};

}  // namespace qm::os

#pragma once
// TreeWatch: recursive watching of folder trees with the kernel's inotify, one
// TreeWatch per repository. inotify watches single folders, so a watch walks
// its roots and adds one kernel watch per folder, follows new folders as they
// appear and drops folders that leave the tree.
//
// One notification thread serves every TreeWatch of the process, over one
// inotify instance (instances are scarce: fs.inotify.max_user_instances is 128
// by default), epoll and an eventfd for commands. The kernel gives one watch
// descriptor per folder and instance, so two watches of the same folder (two
// worktrees sharing a common git directory) share it: each descriptor keeps
// every (watch, path) that uses it and is removed from the kernel with its
// last user.
//
// Walks never follow a symbolic link, so nothing outside the roots is watched,
// and skip the folders the root's filter refuses. Access, open and
// close-without-write are not watched: the server's own reads would wake it.
//
// The callback runs on the notification thread, one notification at a time,
// and must not block for long: every watch of the process waits for it.
// close() (also the destructor) may be called from any thread, including from
// inside the callback; it returns quickly, no callback starts after it, and the
// kernel watches are removed by the notification thread.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm::os {

// One batch of kernel events of one kind for one watch, or one error.
struct FsEvent {
  enum class Kind {
    Create,          // a file or folder appeared (also a folder moved in from outside)
    ModifyData,      // written or closed after writing
    ModifyMetadata,  // attributes (mode, times, owner, links)
    ModifyName,      // moved within, into or out of the watched tree
    Remove,          // deleted
    Other,
  };
  Kind kind = Kind::Other;
  // Absolute paths, each built on the root the folder was reached from.
  std::vector<std::filesystem::path> paths;
  // Parallel to `paths`: the kernel said the entry is a folder.
  std::vector<bool> is_dir;
  // Events were lost (the kernel queue overflowed); the tree must be looked at
  // again. The watch has re-walked its roots before this is delivered.
  bool rescan = false;
};

struct FsError {
  std::string text;
  // The kernel's watch limit (or the watch's folder cap) was hit by a folder
  // that appeared later: that folder and whatever is below it go unwatched.
  bool limit_reached = false;
};

using FsNotification = std::variant<FsEvent, FsError>;

class TreeWatch {
 public:
  using Callback = std::function<void(const FsNotification&)>;
  // Decides whether the folder at `rel` ("/"-joined, relative to its root,
  // never empty) is walked and watched. Called on the walking thread.
  using FolderFilter = std::function<bool(std::string_view rel)>;

  // A watch with no roots yet. Fails (the text names the limit) when the
  // process's inotify instance cannot be made.
  static std::variant<std::shared_ptr<TreeWatch>, std::string> create(
      Callback callback, std::size_t max_folders = kDefaultMaxFolders);

  // At most this many folders over all roots of one watch.
  static constexpr std::size_t kDefaultMaxFolders = 100000;

  // Walks `root` and watches it and every folder below that `filter` accepts.
  // Nothing when done; otherwise the error text, and the folders of this root
  // that were watched are unwatched again. Fails on the kernel's watch limit
  // ("inotify watch limit reached (fs.inotify.max_user_watches=N)"), on the
  // folder cap, or when the root cannot be watched. Blocking; call before or
  // beside delivery, from any thread except the callback.
  std::optional<std::string> add_root(const std::filesystem::path& root, FolderFilter filter);

  // Stops delivery; see the header comment. Idempotent.
  void close();
  ~TreeWatch();

  TreeWatch(const TreeWatch&) = delete;
  TreeWatch& operator=(const TreeWatch&) = delete;

  struct State;

 private:
  explicit TreeWatch(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// The kernel watches held by the process's inotify instance right now (its
// "inotify wd:" lines in /proc/self/fdinfo); 0 when there is no instance.
std::size_t inotify_watch_count();

}  // namespace qm::os

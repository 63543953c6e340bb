#include "os/stable_paths.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "os/inotify_events.h"

namespace qm::os {

namespace {

// Entries of a watched folder appearing, going or changing attributes (with
// their names), and the folder itself removed, renamed or unmounted (without).
// IN_DONT_FOLLOW with IN_ONLYDIR refuses a link where a folder should be.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                     IN_DONT_FOLLOW;
constexpr std::size_t kMaxDepth = 64;

bool keepable(const std::filesystem::path& path) {
  return path.is_absolute() && !path.filename().empty() && path.lexically_normal() == path;
}

}  // namespace

StablePaths::StablePaths(std::size_t capacity)
    : capacity_(capacity), inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

bool StablePaths::contains(const std::filesystem::path& path) {
  std::lock_guard lock(mu_);
  if (kept_.empty()) return false;
  drain_locked();
  return kept_.contains(path.native());
}

std::size_t StablePaths::size() const {
  std::lock_guard lock(mu_);
  return kept_.size();
}

bool StablePaths::add_if(const std::filesystem::path& path, const std::function<bool()>& holds) {
  if (!inotify_ || !keepable(path)) return holds();
  std::vector<std::pair<std::string, std::string>> steps;  // (folder, name inside it)
  std::filesystem::path folder = "/";
  for (const auto& part : path.relative_path()) {
    steps.emplace_back(folder.native(), part.native());
    folder /= part;
  }
  if (steps.empty() || steps.size() > kMaxDepth) return holds();

  std::uint64_t arming = 0;
  {
    std::lock_guard lock(mu_);
    // What was queued before this call began is about other paths.
    drain_locked();
    if (kept_.size() < capacity_) {
      arming = ++next_arming_;
      Arming& a = arming_[arming];
      for (const auto& step : steps) a.names.push_back(step.second);
    }
  }
  // Full: checked as any path that is not kept (never under the lock, which
  // contains() takes on the event loop's threads).
  if (arming == 0) return holds();
  // Watches first, then the check: a change after the check's look is queued
  // on a watch that already exists.
  std::vector<std::pair<int, std::string>> watches;
  bool watched = true;
  for (auto& [dir, name] : steps) {
    const int wd = ::inotify_add_watch(inotify_.get(), dir.c_str(), kWatchMask);
    if (wd < 0) {
      watched = false;
      break;
    }
    watches.emplace_back(wd, std::move(name));
  }
  struct stat st {};
  const bool leaf_is_link = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  const bool held = holds();

  std::lock_guard lock(mu_);
  drain_locked();
  const bool disturbed = arming_.at(arming).disturbed;
  arming_.erase(arming);
  const std::string& key = path.native();
  if (watched && held && !leaf_is_link && !disturbed && !kept_.contains(key) &&
      kept_.size() < capacity_) {
    for (const auto& [wd, name] : watches) uses_[wd].push_back(Use{key, name});
    kept_.emplace(key, std::move(watches));
  } else {
    for (const auto& watch : watches) {
      if (!uses_.contains(watch.first)) unwatch_locked(watch.first);
    }
  }
  return held;
}

void StablePaths::drain_locked() {
  // Lost notifications may have been about any kept path, and the last ones
  // of removed watches may be among them.
  auto forget_all = [this] {
    for (auto& [token, a] : arming_) a.disturbed = true;
    while (!kept_.empty()) forget_locked(kept_.begin()->first);
    retired_.clear();
  };
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
    if (n <= 0) return;  // nothing queued (EAGAIN), or the queue cannot be read
    InotifyEvents events({buffer, static_cast<std::size_t>(n)});
    while (const std::optional<InotifyEvent> event = events.next()) {
      if ((event->mask & IN_IGNORED) && retired_.erase(event->wd) > 0) continue;
      // Without a name the folder itself changed (or its watch ended).
      const std::string_view name = event->name;
      for (auto& [token, a] : arming_) {
        if (name.empty() || std::find(a.names.begin(), a.names.end(), name) != a.names.end()) {
          a.disturbed = true;
        }
      }
      if (event->mask & IN_Q_OVERFLOW) {
        forget_all();
        continue;
      }
      const auto found = uses_.find(event->wd);
      if (found == uses_.end()) continue;
      std::vector<std::string> gone;
      for (const Use& use : found->second) {
        if (name.empty() || use.name == name) gone.push_back(use.path);
      }
      for (const std::string& path : gone) forget_locked(path);
    }
    if (events.cut_short()) forget_all();
  }
}

void StablePaths::forget_locked(const std::string& path) {
  const auto it = kept_.find(path);
  if (it == kept_.end()) return;
  const std::vector<std::pair<int, std::string>> watches = std::move(it->second);
  kept_.erase(it);
  for (const auto& watch : watches) {
    const auto use = uses_.find(watch.first);
    if (use == uses_.end()) continue;
    std::erase_if(use->second, [&path](const Use& u) { return u.path == path; });
    if (use->second.empty()) {
      uses_.erase(use);
      unwatch_locked(watch.first);
    }
  }
}

void StablePaths::unwatch_locked(int wd) {
  // An add_if still arming may hold this same descriptor (the same folder)
  // without having recorded it: it must not keep a path on a removed watch.
  for (auto& entry : arming_) entry.second.disturbed = true;
  if (::inotify_rm_watch(inotify_.get(), wd) == 0) retired_.insert(wd);
}

}  // namespace qm::os

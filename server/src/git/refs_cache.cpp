#include "git/refs_cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "os/regular_file.h"

namespace qm::git {

namespace {

using Clock = std::chrono::system_clock;

RefsCache::Stamp stamp_of(const struct stat& st) {
  RefsCache::Stamp stamp;
  stamp.mtime = st.st_mtim;
  stamp.inode = st.st_ino;
  stamp.device = st.st_dev;
  stamp.size = st.st_size;
  return stamp;
}

bool stat_of(const char* path, RefsCache::Stamp& stamp, bool& is_dir, bool& exists) {
  struct stat st;
  if (::stat(path, &st) != 0) {
    exists = false;
    return false;
  }
  exists = true;
  is_dir = S_ISDIR(st.st_mode);
  stamp = stamp_of(st);
  return true;
}

// The stamp is too young to prove that nothing changes within the same tick.
bool is_racy(const RefsCache::Stamp& stamp) {
  auto mtime = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(stamp.mtime.tv_sec) + std::chrono::nanoseconds(stamp.mtime.tv_nsec)));
  return mtime + RefsCache::kRacyWindow > Clock::now();
}

// The stamp of `path` now; `present` false when it cannot be read.
RefsCache::Stamp stamp_now(const char* path, bool& present) {
  RefsCache::Stamp stamp;
  bool is_dir = false;
  stat_of(path, stamp, is_dir, present);
  return stamp;
}

}  // namespace

bool RefsCache::Stamp::operator==(const Stamp& o) const {
  return mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && inode == o.inode &&
         device == o.device && size == o.size;
}

bool RefsCache::visit(const std::string& top, const std::string& prefix, bool force,
                      std::map<std::string, Folder>& live) {
  bool changed = false;
  detail::walk_loose_refs(
      top, prefix, 0, [&](int fd, const std::string& path, const std::string& name) {
        Stamp stamp;
        struct stat st;
        const bool stamped = ::fstat(fd, &st) == 0;
        if (stamped) stamp = stamp_of(st);
        auto cached = folders_.find(path);
        Folder folder;
        if (!force && stamped && cached != folders_.end() && !cached->second.racy &&
            cached->second.stamp == stamp) {
          folder = std::move(cached->second);
        } else {
          // The stamp is taken before the listing: a change during it shows as a
          // newer stamp at the next call.
          folder.stamp = stamp;
          folder.racy = !stamped || is_racy(stamp);
          detail::list_loose_folder(fd, name, folder.refs, folder.subfolders);
          // The listing's order is the file system's; it changes nothing the
          // snapshot holds.
          std::sort(folder.subfolders.begin(), folder.subfolders.end());
          changed |= cached == folders_.end() || cached->second.refs != folder.refs ||
                     cached->second.subfolders != folder.subfolders;
        }
        return live.insert_or_assign(path, std::move(folder)).first->second.subfolders;
      });
  return changed;
}

bool RefsCache::refresh_packed(const std::filesystem::path& common_dir) {
  const std::filesystem::path file = common_dir / "packed-refs";
  Stamp stamp;
  bool is_dir = false;
  bool exists = false;
  stat_of(file.c_str(), stamp, is_dir, exists);
  if (!exists) {
    bool was = packed_.present;
    packed_ = Packed{};
    return was;
  }
  // Not even a full read parses it again while its stamp holds: git replaces
  // it whole, and any other write moves the file's own mtime or size.
  if (packed_.present && !packed_.racy && packed_.stamp == stamp) return false;
  Packed fresh;
  fresh.present = true;
  fresh.stamp = stamp;
  fresh.racy = is_racy(stamp);
  if (std::optional<std::string> text = os::read_regular_file(file, UINT64_MAX)) {
    ++packed_parses_;
    detail::parse_packed_refs(*text, fresh.refs);
  }
  const bool changed = !packed_.present || fresh.refs != packed_.refs;
  packed_ = std::move(fresh);
  return changed;
}

RefsCache::Result RefsCache::read(const GitDirs& dirs, bool force_full) {
  const auto now = std::chrono::steady_clock::now();
  if (!(dirs == dirs_)) {
    dirs_ = dirs;
    folders_.clear();
    packed_ = Packed{};
    last_.reset();
    force_full = true;
  }
  if (now - last_full_ >= kFullReadPeriod) force_full = true;
  if (force_full) last_full_ = now;

  // Taken before anything is read: a change during the read shows as a newer
  // stamp to still_current().
  const std::string refs_dir = (dirs.common_dir / "refs").string();
  auto take = [](const std::string& path) {
    Taken taken;
    taken.stamp = stamp_now(path.c_str(), taken.present);
    taken.racy = taken.present && is_racy(taken.stamp);
    return taken;
  };
  git_dir_stamp_ = take(dirs.git_dir.string());
  head_stamp_ = take((dirs.git_dir / "HEAD").string());
  refs_dir_stamp_ = take(refs_dir);

  // Same order of checks as read_refs_from_files.
  struct stat st;
  if (::stat((dirs.common_dir / "reftable").c_str(), &st) == 0) {
    last_.reset();
    return {};
  }
  std::optional<std::string> head_text =
      detail::read_small_file(AT_FDCWD, (dirs.git_dir / "HEAD").c_str());
  if (!head_text) {
    last_.reset();
    return {};
  }

  std::map<std::string, Folder> live;
  bool changed = visit(refs_dir + "/heads", "refs/heads", force_full, live);
  changed |= visit(refs_dir + "/remotes", "refs/remotes", force_full, live);
  // A folder gone (or no longer reached) changes the snapshot as much as one come.
  changed |= !std::equal(live.begin(), live.end(), folders_.begin(), folders_.end(),
                         [](const auto& a, const auto& b) { return a.first == b.first; });
  folders_ = std::move(live);
  changed |= refresh_packed(dirs.common_dir);
  changed |= *head_text != head_text_;
  head_text_ = *head_text;

  if (!changed && last_) return {last_, true};
  auto snapshot = std::make_shared<RefsSnapshot>();
  for (const auto& [path, folder] : folders_) {
    for (const auto& [name, id] : folder.refs) snapshot->refs.insert_or_assign(name, id);
  }
  auto hint = snapshot->refs.begin();
  for (const auto& [name, id] : packed_.refs) {
    hint = std::next(snapshot->refs.try_emplace(hint, name, id));
  }
  if (!detail::resolve_head(*head_text, *snapshot)) {
    last_.reset();
    return {};
  }
  last_ = std::move(snapshot);
  return {last_, false};
}

bool RefsCache::still_current() const {
  if (!last_ || !(dirs_.git_dir == dirs_.common_dir)) return false;
  if (std::chrono::steady_clock::now() - last_full_ >= kFullReadPeriod) return false;
  auto same = [](const std::string& path, const Taken& taken) {
    if (!taken.present || taken.racy) return false;
    bool present = false;
    const Stamp now = stamp_now(path.c_str(), present);
    return present && now == taken.stamp;
  };
  if (!same(dirs_.git_dir.string(), git_dir_stamp_)) return false;
  if (!same((dirs_.git_dir / "HEAD").string(), head_stamp_)) return false;
  // A refs folder that was missing can only appear by changing this one.
  if (!same((dirs_.common_dir / "refs").string(), refs_dir_stamp_)) return false;
  if (packed_.present && !same((dirs_.common_dir / "packed-refs").string(),
                               Taken{true, packed_.stamp, packed_.racy})) {
    return false;
  }
  for (const auto& [path, folder] : folders_) {
    if (!same(path, Taken{true, folder.stamp, folder.racy})) return false;
  }
  return true;
}

}  // namespace qm::git

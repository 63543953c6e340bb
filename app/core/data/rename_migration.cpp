/*
 * Brings data over from earlier identities in three independent steps: folder contents are moved,
 * preferences are merged into the current store, and web storage is copied. The folder step checks
 * that no current database exists and that no server holds the earlier one, then moves ordinary
 * entries before the database files. Each step has its own sign of being done: the current
 * database, a stored flag, or the web storage folder. Failures are logged and traced, and what
 * could not be moved stays at its source.
 */
#include "core/data/rename_migration.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/os_error.h"
#include "core/platform/app_info.h"
#include "core/settings/app_settings.h"
#include "core/platform/build_settings.h"
#include "core/files/file_ops.h"
#include "core/platform/paths.h"
#include "core/settings/settings_store.h"
#include "core/platform/system_log.h"
#include "core/platform/test_hooks.h"

namespace qm::desktop {
namespace fs = std::filesystem;

struct RenameMigration::Folders {
  fs::path support, caches, logs;
};

namespace {

constexpr std::string_view kFrameName = "Quillmere.browser";

std::string describe(const std::error_code& ec) { return base::os_error_text(ec.value()); }

// Looks at the entry itself, so a dangling symbolic link counts as present and is not moved over.
bool entryExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// expanded again. An empty `from` would match at every position and never finish.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

const std::vector<RenameMigration::Former>& RenameMigration::formers() {
  static const std::vector<Former> table = {
      {"Hollowtide", std::string(build::kFormerId1), "Hollowtide", "hollowtide"},
      {"veld++", std::string(build::kFormerId2), "veld++", "veldmark"},
  };
  return table;
}

const std::vector<std::string>& RenameMigration::databaseUnit() {
  // Companions first: the database arrives last, and its arrival is what tells
  // later runs that the move is done.
  static const std::vector<std::string> unit = {"veld-mark.db-wal", "veld-mark.db-shm",
                                                "veld-mark.db-journal", "veld-mark.db"};
  return unit;
}

RenameMigration::RenameMigration(const Paths& paths, const TestHooks& hooks)
    : paths_(paths), hooks_(hooks) {}

void RenameMigration::log(const std::string& text) const {
  systemLog().write("Quillmere rename: " + text);
}

std::string RenameMigration::abbreviated(const std::string& path) const {
  return paths_.abbreviated(path);
}

// In an isolated run without the hook there is no result and the caller skips the identity, so
// such a run never reaches the user's real folders.
std::optional<RenameMigration::Folders> RenameMigration::folders(const Former& former) const {
  if (!paths_.isolatedRoot()) {
    return Folders{paths_.dataHome() / former.folder, paths_.cacheHome() / former.folder,
                   paths_.stateHome() / former.folder};
  }
  const auto root = hooks_.value("VELDMARK_APP_FORMER_ROOT");
  if (!root) return std::nullopt;
  const fs::path base = fs::path(*root) / former.id;
  return Folders{base / "support", base / "caches", base / "logs"};
}

// Stops at the first identity whose server is running; identities after it are not tried in this
// call. Nothing returned means no server was found holding data, not that every entry was moved.
std::optional<RenameMigration::StillRunning> RenameMigration::moveFormerData() const {
  for (const Former& former : formers()) {
    const auto f = folders(former);
    if (!f) continue;
    if (!migrateFolders(former, *f)) {
      return StillRunning{former.name, abbreviated(f->support.string())};
    }
  }
  return std::nullopt;
}

bool RenameMigration::migrateFolders(const Former& former, const Folders& f) const {
  std::error_code ec;
  // True means there is nothing to wait for. A logs folder alone does not start a move.
  if (!fs::is_directory(f.support, ec) && !fs::is_directory(f.caches, ec)) return true;
  const fs::path current = paths_.database();
  // A current database ends the matter for this identity, including its caches and logs. This is
  // why the database must be the last file to arrive: if it came earlier, an interrupted move
  // would look finished here.
  if (entryExists(current)) {
    if (entryExists(f.support / "veld-mark.db")) {
      log("both " + f.support.string() + " and " + paths_.appSupport().string() +
          " have a database; " + former.name + "'s was left where it is");
      hooks_.trace("rename", "both");
    }
    return true;
  }
  const fs::path lockPath = f.support / "veld-mark.db.lock";
  // Opened without O_CREAT, so the check leaves no new file in the earlier folder. If the lock
  // file cannot be opened the move goes ahead.
  const int fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    // Only a lock held elsewhere stops the move; another flock error does not.
    if (rc != 0 && errno == EWOULDBLOCK) {
      ::close(fd);
      log(former.name + "'s data is in use by its server; it will be moved once that has quit");
      hooks_.trace("rename", "in use");
      return false;
    }
    if (rc == 0) ::flock(fd, LOCK_UN);
    ::close(fd);
  }
  const std::size_t moved = moveContents(f.support.string(), paths_.appSupport().string()) +
                            moveContents(f.caches.string(), paths_.caches().string()) +
                            moveContents(f.logs.string(), paths_.logs().string());
  if (moved > 0) {
    log("moved " + former.name + "'s data to " + paths_.appSupport().string());
    hooks_.trace("rename", "moved " + std::to_string(moved));
  }
  return true;
}

// Moves the entries of one folder and returns how many went across. Ordinary entries are
// independent, so one failure does not stop the rest; the database files follow as a group.
std::size_t RenameMigration::moveContents(const std::string& of, const std::string& into) const {
  const fs::path source(of), target(into);
  // The names are collected before anything moves, since renaming entries while the folder is
  // being read could skip some. A missing folder, or an error midway, returns 0 with nothing
  // touched.
  std::vector<std::string> names;
  {
    std::error_code ec;
    fs::directory_iterator it(source, ec);
    if (ec) return 0;
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) return 0;
  }
  createPrivateDirectories(target);
  const auto& unit = databaseUnit();
  std::size_t moved = 0;
  auto fail = [&](const fs::path& entry, const std::string& why) {
    log("could not move " + entry.string() + ": " + why);
    hooks_.trace("rename", "failed");
  };

  for (const std::string& name : names) {
    if (std::find(unit.begin(), unit.end(), name) != unit.end()) continue;
    const fs::path from = source / name, to = target / name;
    // An empty folder at the destination holds nothing to protect, so it makes way for the earlier
    // one. If removing it fails, the next check leaves the source alone.
    if (isEmptyDirectory(to)) {
      std::error_code ec;
      fs::remove(to, ec);
    }
    if (entryExists(to)) continue;  // the current identity's item wins
    if (auto ec = moveNoReplace(from, to)) {
      fail(from, describe(ec));
    } else {
      ++moved;
    }
  }

  // Built in the unit's order, not the folder's: a source with "veld-mark.db" and
  // "veld-mark.db-wal" gives the -wal file first. The last element is therefore the database
  // whenever the source has one.
  std::vector<std::string> present;
  for (const std::string& name : unit) {
    if (std::find(names.begin(), names.end(), name) != names.end()) present.push_back(name);
  }
  const auto clash = std::find_if(present.begin(), present.end(),
                                  [&](const std::string& n) { return entryExists(target / n); });
  if (clash != present.end()) {
    fail(source / present.back(), (target / *clash).string() + " is already there");
  } else {
    // After a failure the next run sees only the files still in the source. If -wal moved and -shm
    // failed, it checks -shm and the database for clashes, so the moved -wal does not block the
    // rest.
    for (const std::string& name : present) {
      if (auto ec = moveNoReplace(source / name, target / name)) {
        // What has moved stays moved: the database is never left behind its log.
        fail(source / name, describe(ec));
        break;
      }
      ++moved;
    }
  }

  std::error_code ec;
  // Entries left by a clash or failure keep the source folder in place.
  if (fs::is_empty(source, ec) && !ec) fs::remove(source, ec);
  return moved;
}

void RenameMigration::migrateDefaults() const {
  const bool isolated = paths_.isolatedRoot().has_value();
  std::optional<std::string> formerDomain;
  if (isolated) {
    formerDomain = hooks_.value("VELDMARK_APP_FORMER_DEFAULTS");
    // Returns before the flag is set, so a later run that has the hook can still migrate.
    if (!formerDomain) return;
  }
  SettingsStore target(paths_.preferences(), AppSettings::storeName(isolated));
  if (target.boolean("migratedFormerPreferences").value_or(false)) return;

  for (const Former& former : formers()) {
    const SettingsStore source =
        isolated ? SettingsStore(paths_.preferences(), *formerDomain + "." + former.id)
                 : SettingsStore(paths_.configHome() / former.folder, "settings");
    auto entries = source.storedEntries();
    // An identity without stored entries is passed over; the first one with any is used and the
    // loop ends, so preferences of two identities are never mixed.
    if (entries.empty()) continue;
    std::vector<std::pair<std::string, std::string>> carried;
    for (auto& [key, value] : entries) {
      if (key.starts_with("migratedFrom")) continue;
      std::string renamed = key;
      // A key holding "Hollowtide.browser" gets "Quillmere.browser" in that place; the rest of the
      // key and its value are unchanged.
      replaceAll(renamed, former.name + ".browser", kFrameName);
      carried.emplace_back(std::move(renamed), std::move(value));
    }
    const std::size_t count = target.addMissing(carried);
    log("brought over " + std::to_string(count) + " of " + former.name + "'s preferences");
    hooks_.trace("rename", "preferences " + std::to_string(count));
    break;
  }
  // Set even when no identity had preferences, so later runs stop at the check above.
  target.set("migratedFormerPreferences", true);
}

// Copies rather than moves, so the earlier identity keeps its own storage. The first source folder
// found is the only one tried. A failed copy leaves no folder at the destination, so a later run
// tries again.
void RenameMigration::migrateWebStorage() const {
  if (paths_.isolatedRoot() || AppInfo::appId.empty()) return;
  const fs::path own = paths_.appSupport() / "webkit";
  if (entryExists(own)) return;
  for (const Former& former : formers()) {
    // An identity sharing the current application identifier is not treated as a source.
    if (former.bundleID == AppInfo::appId) continue;
    const fs::path source = paths_.dataHome() / former.folder / "webkit";
    std::error_code ec;
    if (!fs::is_directory(source, ec)) continue;
    createPrivateDirectories(own.parent_path());
    if (auto err = copyNoReplace(source, own)) {
      log("could not copy " + former.name + "'s web storage: " + describe(err));
      hooks_.trace("rename", "failed");
    } else {
      log("copied " + former.name + "'s display settings and drafts");
      hooks_.trace("rename", "web storage");
    }
    return;
  }
}

}  // namespace qm::desktop

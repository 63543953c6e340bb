/*
 * Swaps a sound backup in for a database that failed its integrity check. An offer searches on a
 * worker, then follows a test answer or asks in a dialog; accepting starts a restore that waits
 * for the server to stop, takes the data lock, replaces the files and restarts the server.
 * offering_ stays set from the request until the answer, so offers cannot overlap, and restored_
 * carries the backups already tried into the next search. The search and the replacement are
 * static and work only on what they are given, so the legacy import can use the replacement too.
 */
#include "core/recovery/database_recovery.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "core/data/data_lock.h"
#include "core/files/file_ops.h"
#include "core/text/date_text.h"
#include "core/platform/desktop.h"
#include "core/platform/paths.h"
#include "core/supervisor/server_controller.h"
#include "core/shell/app_delegate.h"
#include "core/recovery/sqlite_handle.h"
#include "core/platform/test_hooks.h"

namespace qm::desktop {
namespace fs = std::filesystem;
namespace {

// The main file comes last, so its name stays occupied until the companions have gone. A rollback
// walks the moves backwards and returns the main file first.
constexpr const char* kSuffixes[] = {"-wal", "-shm", "-journal", ""};

// Appends to the file name itself: "/d/app.db" with "-wal" gives "/d/app.db-wal", where operator/
// would name a child of it.
fs::path plus(const fs::path& path, const std::string& suffix) {
  fs::path out = path;
  out += suffix;
  return out;
}

// The backup's bytes, private and on the disk before the restore moves them in.
std::error_code copyDurably(const fs::path& from, const fs::path& to) {
  return copyFile(from, to, {.followLink = true, .keepModeAndTimes = false, .sync = true});
}

// A rename is durable only once its folder has been synced. This is best effort: a folder that
// cannot be opened is passed over and the replacement goes on.
void syncFolder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// lstat does not follow links, so a dangling symlink still counts as a taken name.
bool entryExists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Local time, such as "20250304-090507". The same stamp can come twice, within one second or when
// clocks go back, so callers must still test the name.
std::string stamp(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return std::string(buf, n);
}

}  // namespace

DatabaseRecovery::FileOps DatabaseRecovery::FileOps::real() {
  // Every move is within the data folder, so the shared move is a rename.
  return FileOps{copyDurably, moveNoReplace};
}

DatabaseRecovery::DatabaseRecovery(Setup setup) : setup_(std::move(setup)) {}

DatabaseRecovery::~DatabaseRecovery() = default;

bool DatabaseRecovery::busy() const {
  // A task that was never started is not valid, so done() is asked only of one that was.
  return (offer_.valid() && !offer_.done()) || (restore_.valid() && !restore_.done());
}

// "/a b/x?.db" becomes "file:/a%20b/x%3F.db?immutable=1". Left bare, the "?" would start the query
// early; "%" is escaped too, so a name holding "%20" keeps its meaning.
std::string DatabaseRecovery::checkUri(const fs::path& file) {
  // The characters a URL path keeps as they are; everything else is escaped.
  static const std::string_view kAllowed =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!$&'()*+,-./:;=@_~";
  static const char* kHex = "0123456789ABCDEF";
  std::string uri = "file:";
  for (const char c : file.string()) {
    if (kAllowed.find(c) != std::string_view::npos) {
      uri += c;
    } else {
      // char may be signed, and a negative value would index before kHex. Byte 0xC3 gives 12 and
      // 3, written "%C3".
      const auto b = static_cast<unsigned char>(c);
      uri += '%';
      uri += kHex[b >> 4];
      uri += kHex[b & 15];
    }
  }
  // immutable makes SQLite skip locking, so checking a backup leaves no companion files beside it.
  return uri + "?immutable=1";
}

// quick_check answers a sound database with the single row "ok" and a damaged one with
// descriptions of its faults, so the first row decides. A file that cannot be opened, prepared or
// stepped fails as well.
bool DatabaseRecovery::passesQuickCheck(const fs::path& file) {
  SqliteDb db;
  if (sqliteOpen(checkUri(file), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, db) != SQLITE_OK) {
    return false;
  }
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.get(), "PRAGMA quick_check", -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return false;
  }
  const SqliteStatement st(raw);
  if (sqlite3_step(raw) != SQLITE_ROW) return false;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
  return text && std::string_view(text) == "ok";
}

// Checks candidates from newest to oldest and stops at the first sound one, since each check reads
// through a whole database. unreadable therefore counts the failures newer than the backup found,
// or every candidate when none is sound.
DatabaseRecovery::Search DatabaseRecovery::newestSoundBackup(const fs::path& database,
                                                             const std::set<fs::path>& excluding) {
  const fs::path folder = database.parent_path() / "backups";
  std::vector<Backup> candidates;
  std::error_code ec;
  // A missing folder sets ec and the loop never runs, which gives an empty result. An error
  // part-way ends the listing but keeps the candidates gathered so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("veld-mark-") || !name.ends_with(".db")) continue;
    const fs::path file = folder / name;
    if (excluding.contains(file)) continue;
    struct stat st {};
    // Links and other special entries are left out. SQLite takes a zero-byte file for an empty
    // database, so without the size test one could pass the check.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1) continue;
    const auto modified = modificationTime(file.string());
    if (!modified) continue;
    candidates.push_back({file, *modified});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Backup& a, const Backup& b) { return a.modified > b.modified; });
  Search search;
  for (const auto& candidate : candidates) {
    if (passesQuickCheck(candidate.file)) {
      search.backup = candidate;
      return search;
    }
    ++search.unreadable;
  }
  return search;
}

// Copies first and moves afterwards: until the copy is complete, the database has not been
// touched. Then the old files go aside and the copy takes the free name. The caller must keep the
// database closed throughout, as the moves do not check for users.
fs::path DatabaseRecovery::replaceDatabase(const fs::path& db, const fs::path& backup,
                                           std::chrono::system_clock::time_point now,
                                           const FileOps& files, const std::string& aside) {
  const fs::path dir = db.parent_path();
  const std::string name = db.filename().string();
  const std::string stamped = name + "." + aside + "-" + stamp(now);
  // Every companion name is tested: a move never replaces, so a taken "-wal"
  // would fail the restore.
  auto taken = [&](const fs::path& damaged) {
    for (const char* suffix : kSuffixes) {
      if (entryExists(plus(damaged, suffix))) return true;
    }
    return false;
  };
  fs::path damaged = dir / stamped;
  // With "app.db.corrupt-20250304-090507" taken in any of its four forms, the next names tried end
  // in "-2", then "-3".
  for (int n = 2; taken(damaged); ++n) damaged = dir / (stamped + "-" + std::to_string(n));

  // Staged in the database's own folder, so the last step is a rename and not a second copy. A
  // leftover from an interrupted run goes first because the copy never replaces.
  const fs::path staging = dir / (name + ".restoring");
  std::error_code ignored;
  fs::remove(staging, ignored);
  if (const auto ec = files.copy(backup, staging)) {
    fs::remove(staging, ignored);
    throw std::system_error(ec, "could not copy " + backup.filename().string());
  }

  std::vector<std::pair<fs::path, fs::path>> moved;
  // Always throws, so nothing after a call to it runs. Only moves that succeeded are in the list,
  // and the first error is the one reported.
  auto rollback = [&](const std::error_code& ec, const std::string& what) {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it)
      (void)files.move(it->second, it->first);
    fs::remove(staging, ignored);
    throw std::system_error(ec, what);
  };
  for (const char* suffix : kSuffixes) {
    // A "-wal" left behind would be replayed onto the backup. Each companion keeps its suffix
    // after the new name, so SQLite can still match it to the damaged database.
    const fs::path source = plus(db, suffix);
    if (!entryExists(source)) continue;
    const fs::path target = plus(damaged, suffix);
    if (const auto ec = files.move(source, target)) {
      rollback(ec, "could not move " + source.filename().string() + " aside");
    }
    moved.emplace_back(source, target);
  }
  // Puts the set-aside names on disk before the backup takes the database's name.
  syncFolder(dir);
  if (const auto ec = files.move(staging, db)) {
    rollback(ec, "could not put the backup in place of " + name);
  }
  syncFolder(dir);
  return damaged;
}

Alert DatabaseRecovery::question(const Backup& backup, const Paths& paths) {
  Alert alert;
  alert.warning = true;
  alert.message = "Restore Quillmere from a backup?";
  alert.informative =
      "The Quillmere database failed its integrity check, so the server cannot start. The newest "
      "backup was made " +
      shortDateTime(backup.modified);
  // These names also begin with "veld-mark-", so the search finds them along with the other
  // backups.
  if (backup.file.filename().string().starts_with("veld-mark-pre-v")) {
    alert.informative += ", just before Quillmere last upgraded the database";
  }
  alert.informative +=
      ". Comments and reviews added since then will not be in it.\n\nThe damaged database is not "
      "deleted: it stays in " +
      paths.abbreviated(paths.database().parent_path()) + ", renamed " +
      paths.database().filename().string() + ".corrupt- with the date and time of the restore.";
  // ask() goes by position: 0 restores, 1 shows the backup, and anything else declines.
  alert.buttons = {"Restore", "Show in Folder", "Not Now"};
  return alert;
}

Alert DatabaseRecovery::explanation(int unreadable, const Paths& paths) {
  const std::string folder = paths.abbreviated(paths.database().parent_path() / "backups");
  Alert alert;
  alert.warning = true;
  alert.message = "There is no backup to restore";
  const std::string start =
      "The Quillmere database failed its integrity check, so the server cannot start, and ";
  const std::string end = "\n\nThe server log says what is wrong with the database.";
  if (unreadable == 0) {
    alert.informative = start + "there are no backups in " + folder + " yet." + end;
  } else {
    alert.informative = start + "none of the " + std::to_string(unreadable) + " backup" +
                        (unreadable == 1 ? "" : "s") + " in " + folder + " could be read either." +
                        end;
  }
  alert.buttons = {"Show in Folder", "OK"};
  return alert;
}

void DatabaseRecovery::offerRestore() {
  if (offering_) return;
  // Set before the task starts, so a second request during the search is dropped. Every way an
  // offer can end must clear it, or no further offer is made.
  offering_ = true;
  offer_ = spawn(setup_.executor, offer(restored_));
}

Task<void> DatabaseRecovery::offer(std::set<fs::path> excluding) {
  const fs::path database = setup_.paths->database();
  // The worker gets its own copies and never touches this object, whose members belong to the main
  // thread.
  auto look = [database, excluding] { return newestSoundBackup(database, excluding); };
  auto found = co_await onWorker(std::move(look));
  if (!found) {
    offering_ = false;
    co_return;
  }
  const Search search = *found;
  setup_.hooks->trace("restore-offer",
                      search.backup
                          ? search.backup->file.filename().string()
                          : "none (" + std::to_string(search.unreadable) + " unreadable)");
  // A test answer stands in for the dialog. Only "restore" with a sound backup restores; any other
  // text declines.
  if (const auto answer = setup_.hooks->restoreAnswer()) {
    offering_ = false;
    if (*answer == "restore" && search.backup) restore(*search.backup);
    co_return;
  }
  if (search.backup) {
    ask(*search.backup);
  } else {
    explain(search.unreadable);
  }
}

void DatabaseRecovery::ask(const Backup& backup) {
  // The backup is captured by value because the search result it refers to is gone by the time the
  // user answers.
  present(question(backup, *setup_.paths), [this, backup](int answer) {
    offering_ = false;
    if (answer == 0) {
      restore(backup);
    } else if (answer == 1) {
      setup_.desktop->reveal_file(backup.file);
    }
  });
}

void DatabaseRecovery::explain(int unreadable) {
  present(explanation(unreadable, *setup_.paths), [this](int answer) {
    offering_ = false;
    if (answer == 0) setup_.desktop->reveal_file(setup_.paths->database());
  });
}

void DatabaseRecovery::restore(const Backup& backup) {
  // Recorded before the attempt, so a backup whose restore fails is passed over too and the next
  // offer turns to another one.
  restored_.insert(backup.file);
  if (restore_.valid() && !restore_.done()) restore_.detach();
  restore_ = spawn(setup_.executor, runRestore(backup));
}

Task<void> DatabaseRecovery::runRestore(Backup backup) {
  ServerController& server = *setup_.server;
  // The server holds the data lock while it runs, so the lock can be had only after it has
  // stopped.
  co_await server.stopSettled();
  std::string failed;
  try {
    // The lock lives only as long as the try block. It has to be gone before restart() below, or
    // the new server would find its data in use.
    const DataLock lock = DataLock::tryTake(DataLock::fileFor(setup_.paths->database()));
    if (lock.outcome() == DataLock::Outcome::held) {
      throw std::runtime_error(ServerFailure::dataInUse().message(server.failureContext()));
    }
    const fs::path damaged = replaceDatabase(setup_.paths->database(), backup.file,
                                             std::chrono::system_clock::now(), setup_.files);
    setup_.hooks->trace("restored", backup.file.filename().string() + "; damaged copy at " +
                                        damaged.filename().string());
  } catch (const std::exception& e) {
    failed = e.what();
  }
  if (failed.empty()) {
    server.restart();
    co_return;
  }
  setup_.hooks->trace("restore-failed", failed);
  Alert alert;
  alert.warning = true;
  alert.message = "The backup could not be restored";
  alert.informative = failed + "\n\nThe database was left as it was.";
  alert.buttons = {"OK"};
  present(alert, nullptr);
}

// The dialog needs a browser window: the key one if it is a browser, else the last visible one in
// the list, else a new one. When none can be opened, the answer is -1, which matches no button, so
// an offer still ends.
void DatabaseRecovery::present(const Alert& alert, std::function<void(int)> answered) {
  WindowSystem& windows = *setup_.windows;
  AppDelegate& delegate = *setup_.delegate;
  windows.activate();
  TabRef host;
  const TabRef key = windows.keyTab();
  const auto& browsers = delegate.browsers();
  if (key && std::find(browsers.begin(), browsers.end(), key) != browsers.end()) host = key;
  for (auto it = browsers.rbegin(); !host && it != browsers.rend(); ++it) {
    if (windows.visible(*it)) host = *it;
  }
  if (!host) host = delegate.openBrowser(std::nullopt);
  if (!host) {
    if (answered) answered(-1);
    return;
  }
  windows.present(host);
  dialogUp_.set(true);
  setup_.ui->present(alert, host, [this, answered = std::move(answered)](int answer) {
    // Cleared before the callback, so a dialog opened from within it is not then reported as
    // closed.
    dialogUp_.set(false);
    if (answered) answered(answer);
  });
}

}  // namespace qm::desktop

/*
 * Offers once to copy an older installation's database and artifacts into the app's own folder.
 * The gates in runIfNeeded come first, then a read-only look at the old database supplies the
 * offer's numbers; on acceptance the database is copied, then the artifacts, and a database
 * already present is swapped out last. Failures travel as Error to one handler, which stores the
 * decision as false so that a later launch asks again. The stored decision has three states,
 * absent, false and true, and the gates depend on telling them apart.
 */
#include "core/recovery/legacy_import.h"

#include <unistd.h>

#include <system_error>

#include "core/data/data_lock.h"
#include "core/settings/app_settings.h"
#include "core/text/date_text.h"
#include "core/files/file_ops.h"
#include "core/platform/paths.h"
#include "core/shell/shell_ui.h"
#include "core/recovery/database_recovery.h"
#include "core/recovery/sqlite_handle.h"

namespace qm::desktop {
namespace fs = std::filesystem;
namespace {

// Any failure reads as 0, so a missing table and an empty one look the same in the offer.
std::int64_t count(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return 0;
  }
  const SqliteStatement st(raw);
  if (sqlite3_step(raw) != SQLITE_ROW) return 0;
  return sqlite3_column_int64(raw, 0);
}

// NULL rows are skipped and empty texts kept. An error while stepping ends the list with the rows
// read so far.
std::vector<std::string> strings(sqlite3* db, const char* sql) {
  std::vector<std::string> out;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return out;
  }
  const SqliteStatement st(raw);
  while (sqlite3_step(raw) == SQLITE_ROW) {
    if (sqlite3_column_type(raw, 0) == SQLITE_NULL) continue;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
    out.emplace_back(text ? text : "");
  }
  return out;
}

// The detail belongs to the connection, so call this before closing it or using it for anything
// else. A null handle gives the plain message.
LegacyImport::Error failure(const std::string& message, sqlite3* db) {
  std::string text = message;
  if (db) {
    const char* detail = sqlite3_errmsg(db);
    if (detail && *detail) text += std::string(": ") + detail;
  }
  return LegacyImport::Error(text);
}

std::string plural(std::int64_t n, const std::string& word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

fs::path withSuffix(const fs::path& path, const char* suffix) {
  fs::path out = path;
  out += suffix;
  return out;
}

}  // namespace

std::optional<LegacyImport::Summary> LegacyImport::inspect(const fs::path& database) {
  SqliteDb db;
  if (sqliteOpen(database.string(), SQLITE_OPEN_READONLY, db) != SQLITE_OK) return std::nullopt;
  Summary s;
  s.comments = count(db.get(), "SELECT count(*) FROM comment");
  s.reviews = count(db.get(), "SELECT count(*) FROM review");
  s.repos = strings(db.get(), "SELECT rel_path FROM repo WHERE active = 1");
  s.modified = modificationTime(database.string());
  return s;
}

// Reads like "3 comments and 1 review across 2 watched repos, last changed …". The repo part is
// dropped when the list is empty, and the date when it could not be read.
std::string LegacyImport::offerText(const Summary& s, const std::string& legacyFolder) {
  std::string text = "Found the Docker version's data in " + legacyFolder + ": " +
                     plural(s.comments, "comment") + " and " + plural(s.reviews, "review");
  if (!s.repos.empty()) {
    text += " across " + plural(static_cast<std::int64_t>(s.repos.size()), "watched repo");
  }
  if (s.modified) text += ", last changed " + shortDateTime(*s.modified);
  text += ".\n\nThe app copies it; the original is left exactly as it is.";
  return text;
}

// The target name appears only once the copy is complete, because everything is written to a
// temporary file beside it and then moved. A target that already exists makes the move fail and
// stays as it is.
void LegacyImport::copyDatabase(const fs::path& from, const fs::path& to,
                                std::chrono::nanoseconds busyLimit) {
  const fs::path temp = withSuffix(to, ".importing");
  std::error_code ec;
  fs::remove(temp, ec);

  SqliteDb source;
  if (sqliteOpen(from.string(), SQLITE_OPEN_READONLY, source) != SQLITE_OK) {
    throw failure("could not open " + from.string(), source.get());
  }
  SqliteDb target;
  if (sqliteOpen(temp.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, target) != SQLITE_OK) {
    throw failure("could not create " + temp.string(), target.get());
  }
  // SQLite reports a failed start on the destination connection, hence the message from target.
  sqlite3_backup* backup = sqlite3_backup_init(target.get(), "main", source.get(), "main");
  if (!backup) {
    // The message is built first, since closing target takes its error text away.
    const Error e = failure("could not start the copy", target.get());
    target.reset();
    fs::remove(temp, ec);
    throw e;
  }
  int rc = SQLITE_OK;
  auto waited = std::chrono::nanoseconds(0);
  // Only the pauses count towards the limit, not the time spent in a step. With 30 s that is 300
  // pauses, so the 301st busy step gives up; a limit of zero tries once.
  constexpr int kPauseMs = 100;
  for (;;) {
    // -1 asks for all remaining pages at once. Success is SQLITE_DONE, so leaving the loop with
    // any other code means the copy is incomplete.
    rc = sqlite3_backup_step(backup, -1);
    if (rc == SQLITE_OK) continue;
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    // Unbounded, a source held busy by another process would hang the launch.
    if (waited >= busyLimit) break;
    sqlite3_sleep(kPauseMs);
    waited += std::chrono::milliseconds(kPauseMs);
  }
  // The backup has to be finished before either connection can close properly. The loop's own
  // code, not this call's result, decides whether the copy succeeded.
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    const Error e = failure("the copy stopped part-way", target.get());
    target.reset();
    fs::remove(temp, ec);
    throw e;
  }
  // Both connections are closed before the file gets its final name, so SQLite has nothing open
  // under the temporary one.
  target.reset();
  source.reset();
  // Left from an earlier database, they would be replayed onto the copy.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) fs::remove(withSuffix(to, suffix), ec);
  if (const std::error_code moved = moveNoReplace(temp, to)) {
    fs::remove(temp, ec);
    throw Error("could not move the copy to " + to.string() + ": " + moved.message());
  }
}

void LegacyImport::copyArtifacts(const Paths& paths) {
  const fs::path source = paths.legacyDataDir() / "artifacts";
  std::error_code ec;
  if (!fs::exists(source, ec)) return;
  const fs::path target = paths.artifacts();
  // An empty folder is what a failed import's server run leaves; a retry copies.
  if (isEmptyDirectory(target)) fs::remove(target, ec);
  // The status of the entry itself is taken, so even a dangling link counts as present. A folder
  // with content is kept and the import goes on with it.
  if (fs::exists(fs::symlink_status(target, ec))) return;
  if (const std::error_code copied = copyNoReplace(source, target)) {
    throw Error("could not copy " + source.string() + " to " + target.string() + ": " +
                copied.message());
  }
}

// Picks the folder under which most of the repositories exist. With two repos, one found under
// Code and both under home, home wins by 2 to 1. A tie goes to Code, tried first, and no match at
// all gives nothing.
std::optional<std::string> LegacyImport::bestCodeRoot(const std::vector<std::string>& repos,
                                                      const Paths& paths) {
  std::optional<fs::path> best;
  std::size_t bestCount = 0;
  for (const fs::path& candidate : {paths.home() / "Code", paths.home()}) {
    std::error_code ec;
    if (!fs::is_directory(candidate, ec)) continue;
    std::size_t n = 0;
    for (const auto& rel : repos) {
      // Tests only for existence, because ".git" is a file rather than a folder in a linked
      // worktree.
      if (fs::exists(candidate / rel / ".git", ec)) ++n;
    }
    if (n > bestCount) {
      bestCount = n;
      best = candidate;
    }
  }
  if (!best) return std::nullopt;
  return best->string();
}

void LegacyImport::runIfNeeded(const Setup& setup) {
  const Paths& paths = *setup.paths;
  SettingsStore& store = setup.settings->defaults();
  std::error_code ec;
  if (paths.isolatedRoot()) return;
  const std::optional<bool> decided = store.boolean(kDecidedKey);
  if (decided.value_or(false)) return;
  // A database the app had before any offer ends it; one the server made
  // after a failed import (the answer stored as false) does not.
  const bool existing = fs::exists(paths.database(), ec);
  // Absent with a database means the app was already in use, so nothing is offered. False with a
  // database means an earlier import failed, and the offer is repeated.
  if (existing && !decided) return;
  const fs::path legacy = paths.legacyDataDir() / "veld-mark.db";
  if (!fs::exists(legacy, ec)) return;
  const auto summary = inspect(legacy);
  if (!summary) return;

  if (setup.activate) setup.activate();
  Alert offer;
  offer.message = "Bring your reviews over from the Docker version?";
  offer.informative = offerText(*summary, paths.abbreviated(paths.legacyDataDir()));
  offer.buttons = {"Import", "Start Fresh"};
  // Anything but the first button, including a dismissed dialog, counts as starting fresh and
  // closes the offer for good.
  if (setup.ui->runModal(offer) != 0) {
    store.set(kDecidedKey, true);
    return;
  }
  try {
    paths.ensureDirectories();
    // Over a database made since a failed import, the copy is staged beside
    // it and put in its place; that database is moved aside, never deleted.
    const fs::path target = existing ? withSuffix(paths.database(), ".imported") : paths.database();
    copyDatabase(legacy, target, setup.busyLimit);
    try {
      copyArtifacts(paths);
    } catch (const Error&) {
      // A database without its artifacts would pass for a finished import
      // while the person's files are missing; taking the copy back out keeps
      // the offer open, so a later launch imports the two together.
      fs::remove(target, ec);
      throw;
    }
    if (existing) {
      // Held as the server holds it, so a server started elsewhere cannot
      // have the files being moved open.
      const DataLock lock = DataLock::tryTake(DataLock::fileFor(paths.database()));
      if (lock.outcome() == DataLock::Outcome::held) {
        // Artifacts copied above stay where they are; the next attempt finds that folder filled
        // and leaves it alone.
        fs::remove(target, ec);
        throw Error("another Quillmere is using " + paths.abbreviated(paths.database()));
      }
      try {
        // The staged file serves as the backup here. It is copied rather than moved, so it is
        // still there afterwards and has to be removed on success as well as on failure.
        DatabaseRecovery::replaceDatabase(paths.database(), target,
                                          std::chrono::system_clock::now(),
                                          DatabaseRecovery::FileOps::real(), "before-import");
      } catch (const std::system_error& e) {
        fs::remove(target, ec);
        // The handler below catches only Error, so the system error is turned into one to reach
        // it.
        throw Error(e.what());
      }
      fs::remove(target, ec);
    }
  } catch (const Error& e) {
    // Stored as false, the answer keeps the offer open past the database the
    // server makes next.
    store.set(kDecidedKey, false);
    Alert failed;
    failed.message = "The import did not finish";
    failed.informative = std::string(e.what()) +
                         "\n\nQuillmere will start with no data and offers the import again at "
                         "the next launch. The original is untouched.";
    failed.warning = true;
    setup.ui->runModal(failed);
    return;
  }
  // Reached only when both copies and any swap have succeeded.
  store.set(kDecidedKey, true);
  // A code folder the user has set wins over the guess. When no repository was found, the setting
  // stays unset.
  if (!store.string("codeRoot")) {
    if (auto root = bestCodeRoot(summary->repos, paths)) setup.settings->codeRoot.set(*root);
  }
}

}  // namespace qm::desktop

// Database recovery over real files: sound, garbage and truncated SQLite
// backups, the replacement with failures injected, and the offer driven by the
// real supervisor over the fake ports, a scripted user and the trace.
#include <gtest/gtest.h>

#include <fstream>

#include "core/data/data_lock.h"
#include "core/recovery/database_recovery.h"
#include "core/platform/desktop.h"
#include "core/shell/app_delegate.h"
#include "support/wait.h"
#include "tests/core/support/fake_ui.h"
#include "tests/core/support/fake_windows.h"
#include "tests/core/support/sqlite_files.h"
#include "tests/core/support/supervisor_fakes.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeUi;
using testing::FakeWindows;
using testing::SupervisorRig;

// A file that cannot be opened reads as an empty string, so a comparison with non-empty bytes also
// shows that the file exists.
std::string bytesOf(const fs::path& f) {
  std::ifstream in(f, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Existing content is replaced. The stream is a temporary that closes at the end of its statement,
// so the bytes can be read as soon as this returns.
void writeBytes(const fs::path& f, const std::string& bytes) {
  fs::create_directories(f.parent_path());
  std::ofstream(f, std::ios::binary) << bytes;
}

// A sound database whose one row is `mark`, big enough to span many pages.
void soundDb(const fs::path& f, const std::string& mark) {
  fs::create_directories(f.parent_path());
  // The filler is 300 rows of 1000 random bytes, about 300 KB. The mark is pasted into the SQL as
  // it is, so it must not contain a single quote, and the file must be new, because CREATE TABLE
  // fails when the table is already there.
  testing::execSql(f, "CREATE TABLE t(x); INSERT INTO t VALUES('" + mark +
                          "'); CREATE TABLE filler(x);"
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                          "WHERE i < 300) INSERT INTO filler SELECT randomblob(1000) FROM n;");
}

// The length is plausible for a database, but SQLite expects its own header at the start and finds
// none.
void garbage(const fs::path& f) { writeBytes(f, std::string(8192, 'g')); }

// This keeps the first 8192 bytes of about 300 KB. The file still begins with a valid header, but
// most of the pages behind it are gone, so looking at the header alone would not reveal the
// damage.
void truncated(const fs::path& f) {
  soundDb(f, "cut");
  fs::resize_file(f, 2 * 4096);
}

// Backups are ranked by modification time, so tests set it outright and do not rely on how quickly
// files are written.
void setTime(const fs::path& f, int minutesAgo) {
  fs::last_write_time(f, fs::file_time_type::clock::now() - std::chrono::minutes(minutesAgo));
}

std::string markOf(const fs::path& db) { return testing::queryText(db, "SELECT x FROM t"); }

// The search goes from the newest candidate to older ones, counts those that fail the check and
// returns the first sound one that is not excluded. A name has to match in letter case, including
// the ".db" at the end.
TEST(DatabaseRecovery, SearchTakesTheNewestSoundRegularFileOfTheRightName) {
  testing::HomeFixture home;
  const fs::path db = home.dir / "support/veld-mark.db";
  const fs::path backups = db.parent_path() / "backups";
  EXPECT_EQ(DatabaseRecovery::newestSoundBackup(db, {}).unreadable, 0) << "no folder";
  EXPECT_FALSE(DatabaseRecovery::newestSoundBackup(db, {}).backup);

  // Never candidates, though newest: zero bytes, a folder, wrong letter case.
  writeBytes(backups / "veld-mark-zero.db", "");
  fs::create_directories(backups / "veld-mark-folder.db");
  soundDb(backups / "Veld-mark-2026-01-09.db", "case1");
  soundDb(backups / "veld-mark-2026-01-08.DB", "case2");
  soundDb(backups / "other.db", "other");
  // These five get the newest time, so a wrongly accepted one would show: a sound file would win
  // the search and an empty one could raise the unreadable count.
  for (const char* n : {"veld-mark-zero.db", "veld-mark-folder.db", "Veld-mark-2026-01-09.db",
                        "veld-mark-2026-01-08.DB", "other.db"}) {
    setTime(backups / n, 0);
  }
  garbage(backups / "veld-mark-2026-01-07.db");
  setTime(backups / "veld-mark-2026-01-07.db", 1);
  truncated(backups / "veld-mark-2026-01-06.db");
  setTime(backups / "veld-mark-2026-01-06.db", 2);
  soundDb(backups / "veld-mark-2026-01-05.db", "five");
  setTime(backups / "veld-mark-2026-01-05.db", 3);
  soundDb(backups / "veld-mark-pre-v9-x.db", "older");
  setTime(backups / "veld-mark-pre-v9-x.db", 4);

  // The candidates are one to four minutes old. The garbage and the truncated copy come first and
  // are counted, then the copy of three minutes ago passes.
  auto found = DatabaseRecovery::newestSoundBackup(db, {});
  ASSERT_TRUE(found.backup);
  EXPECT_EQ(found.backup->file, backups / "veld-mark-2026-01-05.db");
  EXPECT_EQ(found.unreadable, 2) << "the garbage and the truncated copy";

  // The second argument lists backups to pass over. They are sound, so they do not raise the
  // unreadable count, which is still 2 when both are excluded.
  found = DatabaseRecovery::newestSoundBackup(db, {backups / "veld-mark-2026-01-05.db"});
  ASSERT_TRUE(found.backup);
  EXPECT_EQ(found.backup->file.filename(), "veld-mark-pre-v9-x.db");

  found = DatabaseRecovery::newestSoundBackup(
      db, {backups / "veld-mark-2026-01-05.db", backups / "veld-mark-pre-v9-x.db"});
  EXPECT_FALSE(found.backup);
  EXPECT_EQ(found.unreadable, 2);
}

TEST(DatabaseRecovery, EqualDatesKeepTheListingOrder) {
  testing::HomeFixture home;
  const fs::path backups = home.dir / "support/backups";
  // The time is read once and shared. Reading the clock for each file would give three different
  // times and no tie.
  const auto when = fs::file_time_type::clock::now() - 1h;
  for (const char* n : {"veld-mark-a.db", "veld-mark-b.db", "veld-mark-c.db"}) {
    soundDb(backups / n, n);
    fs::last_write_time(backups / n, when);
  }
  // The standard leaves the order of a directory listing open, so the expected file is taken from
  // a listing and not from the alphabet. This relies on an unchanged folder being listed the same
  // way twice.
  const fs::path first = fs::directory_iterator(backups)->path();
  const auto found = DatabaseRecovery::newestSoundBackup(home.dir / "support/veld-mark.db", {});
  ASSERT_TRUE(found.backup);
  EXPECT_EQ(found.backup->file, first);
}

// SQLite is given a URI, in which "?" starts the parameters and "#" the fragment. A path holding
// either has to be escaped or it would be cut there.
TEST(DatabaseRecovery, TheCheckOpensTheNamedFileWhateverItsPathHolds) {
  testing::HomeFixture home;
  const fs::path odd = home.dir / "a?b#c d \u00e9";
  soundDb(odd / "veld-mark-1.db", "sound");
  garbage(odd / "veld-mark-2.db");
  // What an unescaped URI would open instead: the path cut at "?".
  soundDb(home.dir / "a", "decoy");
  // The percent sign must itself become %25, or it would be read as the start of an escape. The
  // accented letter becomes its two UTF-8 bytes, and slashes stay. With immutable=1 SQLite takes
  // the file as unchanging and neither locks it nor looks for a journal.
  EXPECT_EQ(DatabaseRecovery::checkUri("/x/a?b#c d \u00e9/%.db"),
            "file:/x/a%3Fb%23c%20d%20%C3%A9/%25.db?immutable=1");
  EXPECT_TRUE(DatabaseRecovery::passesQuickCheck(odd / "veld-mark-1.db"));
  // This tells the named file from the decoy: a path cut at "?" would open the sound decoy and
  // pass.
  EXPECT_FALSE(DatabaseRecovery::passesQuickCheck(odd / "veld-mark-2.db"));
  EXPECT_FALSE(DatabaseRecovery::passesQuickCheck(odd / "missing.db"));
  EXPECT_FALSE(fs::exists(odd / "missing.db")) << "never created";
}

struct Files {
  // Only the backup is made here. Each test writes the database and its companion files itself, so
  // it can also begin without them.
  explicit Files(const fs::path& root) : db(root / "veld-mark.db"), backup(root / "backup.db") {
    soundDb(backup, "backup");
  }
  // The suffix is joined to the text of the path, because the path operator "/" would name a file
  // inside a folder. An empty suffix gives the database itself.
  fs::path at(const std::string& suffix) const { return fs::path(db.string() + suffix); }
  fs::path db, backup;
};

// The time is built from local calendar fields, so the expected stamp 20260304-050607 holds in any
// time zone. Months count from 0, which makes 2 March, and -1 lets mktime work out daylight
// saving.
std::chrono::system_clock::time_point fixedNow() {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 4;
  t.tm_hour = 5;
  t.tm_min = 6;
  t.tm_sec = 7;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

TEST(DatabaseRecovery, ReplacementMovesTheDamagedFilesAsideUnderAStampedName) {
  qm::testing::TempDir dir;
  Files f(dir.path());
  writeBytes(f.db, "damaged");
  writeBytes(f.at("-wal"), "wal");
  writeBytes(f.at("-shm"), "shm");
  const auto damaged = DatabaseRecovery::replaceDatabase(f.db, f.backup, fixedNow(),
                                                         DatabaseRecovery::FileOps::real());
  EXPECT_EQ(damaged, dir.path() / "veld-mark.db.corrupt-20260304-050607");
  EXPECT_EQ(bytesOf(damaged), "damaged");
  // The stamp goes before the companion's suffix, so SQLite still pairs the moved files with the
  // moved database.
  EXPECT_EQ(bytesOf(damaged.string() + "-wal"), "wal");
  EXPECT_EQ(bytesOf(damaged.string() + "-shm"), "shm");
  EXPECT_EQ(markOf(f.db), "backup");
  // A write-ahead log left here would belong to the old database but lie beside the new one.
  EXPECT_FALSE(fs::exists(f.at("-wal")));
  // The backup is first copied to this name and then moved into place, so a copy that fails
  // part-way leaves the database alone.
  EXPECT_FALSE(fs::exists(f.at(".restoring")));

  // The same second again: "-2"; a taken companion name counts too: "-3".
  writeBytes(f.db, "damaged again");
  EXPECT_EQ(DatabaseRecovery::replaceDatabase(f.db, f.backup, fixedNow(),
                                              DatabaseRecovery::FileOps::real()),
            dir.path() / "veld-mark.db.corrupt-20260304-050607-2");
  // Only a journal carries the number 3, and there is no database of that name. The number is
  // still passed over, giving "-4", as otherwise the moved database would be paired with an older
  // journal.
  writeBytes(dir.path() / "veld-mark.db.corrupt-20260304-050607-3-journal", "older");
  writeBytes(f.db, "third");
  EXPECT_EQ(DatabaseRecovery::replaceDatabase(f.db, f.backup, fixedNow(),
                                              DatabaseRecovery::FileOps::real()),
            dir.path() / "veld-mark.db.corrupt-20260304-050607-4");

  // No database at all: the copy still goes in.
  fs::remove(f.db);
  const auto none = DatabaseRecovery::replaceDatabase(f.db, f.backup, fixedNow(),
                                                      DatabaseRecovery::FileOps::real());
  // The returned path is the name a damaged file would have had. With nothing to move, no file is
  // there.
  EXPECT_FALSE(fs::exists(none));
  EXPECT_EQ(markOf(f.db), "backup");
}

// Each of the six runs fails one step. With failAt 2 the copy is step 0 and the -wal move step 1;
// the -shm move fails as step 2, so the -wal file has to go back and the copy has to be removed.
TEST(DatabaseRecovery, AFailureAtTheCopyOrAnyMovePutsEveryFileBack) {
  // The steps: the copy, then moves of -wal, -shm, -journal, the database, the copy in.
  for (int failAt = 0; failAt < 6; ++failAt) {
    qm::testing::TempDir dir;
    Files f(dir.path());
    const std::map<std::string, std::string> before = {
        {"", "damaged"}, {"-wal", "wal"}, {"-shm", "shm"}, {"-journal", "journal"}};
    for (const auto& [suffix, bytes] : before) writeBytes(f.at(suffix), bytes);
    int step = 0;
    auto real = DatabaseRecovery::FileOps::real();
    DatabaseRecovery::FileOps ops;
    auto injected = [&](auto& op) {
      return [&, op](const fs::path& a, const fs::path& b) -> std::error_code {
        if (step++ == failAt) return std::make_error_code(std::errc::io_error);
        return op(a, b);
      };
    };
    ops.copy = injected(real.copy);
    ops.move = [&, move = real.move](const fs::path& a, const fs::path& b) -> std::error_code {
      // Moves back during the rollback are never failed.
      if (step > failAt) return move(a, b);
      // The counter goes up even on the failing step, so from then on step is greater than failAt
      // and the moves of the rollback take the branch above.
      if (step++ == failAt) return std::make_error_code(std::errc::io_error);
      return move(a, b);
    };
    EXPECT_THROW(DatabaseRecovery::replaceDatabase(f.db, f.backup, fixedNow(), ops),
                 std::system_error)
        << failAt;
    for (const auto& [suffix, bytes] : before) {
      EXPECT_EQ(bytesOf(f.at(suffix)), bytes) << failAt << " " << suffix;
    }
    // The exact listing catches what the byte checks cannot: a left-over ".restoring" copy or a
    // file still under its ".corrupt-" name.
    EXPECT_EQ(testing::listNames(dir.path()),
              (std::vector<std::string>{"backup.db", "veld-mark.db", "veld-mark.db-journal",
                                        "veld-mark.db-shm", "veld-mark.db-wal"}))
        << failAt;
  }
}

TEST(DatabaseRecovery, QuestionAndExplanationTexts) {
  SupervisorRig sup;
  const auto& paths = sup.paths;
  const std::string folder = paths.abbreviated(paths.database().parent_path());
  // No file exists at this path. The question is worded from the backup's name and time alone.
  DatabaseRecovery::Backup daily{folder + "/backups/veld-mark-2026-01-01.db",
                                 std::chrono::system_clock::now()};
  Alert q = DatabaseRecovery::question(daily, paths);
  EXPECT_EQ(q.message, "Restore Quillmere from a backup?");
  // The beginning and the end are checked apart because the backup's date lies between them, and
  // the test does not fix its form.
  EXPECT_TRUE(q.informative.starts_with(
      "The Quillmere database failed its integrity check, so the server cannot start. The newest "
      "backup was made "));
  EXPECT_TRUE(q.informative.ends_with(
      ". Comments and reviews added since then will not be in it.\n\nThe damaged database is not "
      "deleted: it stays in " +
      folder + ", renamed veld-mark.db.corrupt- with the date and time of the restore."));
  EXPECT_FALSE(q.informative.ends_with("\u2026.")) << "an ellipsis and a full stop";
  EXPECT_EQ(q.informative.find("just before"), std::string::npos);
  // The order matters beyond the look: a dialog's answer is the index of its button, so 0
  // restores, 1 shows the folder and 2 declines.
  EXPECT_EQ(q.buttons, (std::vector<std::string>{"Restore", "Show in Folder", "Not Now"}));
  // The "-pre-v" in the name is what adds the words about an upgrade. The daily backup above must
  // not have them.
  DatabaseRecovery::Backup pre{"/b/veld-mark-pre-v12.db", daily.modified};
  EXPECT_NE(DatabaseRecovery::question(pre, paths)
                .informative.find(", just before Quillmere last upgraded the database. Comments"),
            std::string::npos);

  const std::string backups = paths.abbreviated(paths.database().parent_path() / "backups");
  const std::string start =
      "The Quillmere database failed its integrity check, so the server cannot start, and ";
  const std::string end = "\n\nThe server log says what is wrong with the database.";
  const struct {
    int unreadable;
    std::string text;
  } cases[] = {
      {0, start + "there are no backups in " + backups + " yet." + end},
      {1, start + "none of the 1 backup in " + backups + " could be read either." + end},
      {3, start + "none of the 3 backups in " + backups + " could be read either." + end},
  };
  for (const auto& c : cases) {
    const Alert e = DatabaseRecovery::explanation(c.unreadable, paths);
    EXPECT_EQ(e.message, "There is no backup to restore");
    EXPECT_EQ(e.informative, c.text);
    // Here index 0 is the button that shows the folder, unlike in the question, where 0 restores.
    EXPECT_EQ(e.buttons, (std::vector<std::string>{"Show in Folder", "OK"}));
  }
}

// The supervisor failed on a damaged database, with backups beside it.
struct RecoveryRig {
  // A caller can give the recovery hooks of its own, while the supervisor keeps the isolated ones.
  // Only the pointer is kept, so those hooks must outlive the rig.
  explicit RecoveryRig(const testing::Vars& vars = {}, const TestHooks* hooks = nullptr)
      : sup(vars), desktop(sup.hooks) {
    AppDelegate::Setup d;
    d.server = sup.controller.get();
    d.settings = sup.settings.get();
    d.windows = &windows;
    d.isolated = true;
    delegate = std::make_unique<AppDelegate>(std::move(d));
    DatabaseRecovery::Setup r;
    r.executor = sup.exec;
    r.paths = &sup.paths;
    r.hooks = hooks ? hooks : &sup.hooks;
    r.server = sup.controller.get();
    r.delegate = delegate.get();
    r.windows = &windows;
    r.ui = &ui;
    r.desktop = &desktop;
    r.files = DatabaseRecovery::FileOps::real();
    // The real move is captured before the member is overwritten; otherwise the wrapper would end
    // up calling itself. It reads failMoves at each call, so a test can switch the failure on and
    // off between offers.
    r.files.move = [this, move = r.files.move](const fs::path& a, const fs::path& b) {
      if (failMoves) return std::make_error_code(std::errc::io_error);
      return move(a, b);
    };
    recovery = std::make_unique<DatabaseRecovery>(std::move(r));
    writeBytes(sup.paths.database(), "damaged");
  }
  fs::path backups() const { return sup.paths.database().parent_path() / "backups"; }
  // The child starts first and then exits with code 6, which the supervisor reports as damaged
  // data. The offers in these tests build on that phase.
  void failDamaged() {
    sup.answerWhileChildRuns();
    sup.controller->start();
    sup.run();
    sup.launcher->last().exit(6);
    sup.run();
    ASSERT_EQ(sup.phase().tag(), "failed:damaged-data");
  }
  // Runs the loop until the offer and any restore have ended.
  void settle() {
    ASSERT_TRUE(qm::testing::eventually([&] {
      sup.run();
      return !recovery->busy();
    }));
    // A further turn of the loop runs whatever the last step may have queued.
    sup.run();
  }

  // Members are destroyed in reverse order, so the recovery and the delegate go before the objects
  // they hold pointers to.
  SupervisorRig sup;
  FakeWindows windows;
  RecordingDesktop desktop;
  FakeUi ui;
  std::unique_ptr<AppDelegate> delegate;
  std::unique_ptr<DatabaseRecovery> recovery;
  bool failMoves = false;
};

// With the test answer set, the trace takes the place of the dialogs. The child fails three times:
// the first two failures use up the two backups, newest first, and the third finds none left.
TEST(DatabaseRecovery, TheTestAnswerRestoresWithoutADialogAndNeverOffersTheSameBackupTwice) {
  RecoveryRig rig(testing::Vars{{"VELDMARK_APP_RESTORE_ANSWER", "restore"}});
  soundDb(rig.backups() / "veld-mark-2026-02-02.db", "newest");
  setTime(rig.backups() / "veld-mark-2026-02-02.db", 10);
  soundDb(rig.backups() / "veld-mark-2026-02-01.db", "older");
  setTime(rig.backups() / "veld-mark-2026-02-01.db", 20);
  rig.failDamaged();
  rig.recovery->offerRestore();
  rig.recovery->offerRestore();  // one at a time
  rig.settle();
  EXPECT_TRUE(rig.ui.shown.empty());
  EXPECT_EQ(rig.sup.traceOf("restore-offer"), std::vector<std::string>{"veld-mark-2026-02-02.db"});
  const auto restored = rig.sup.traceOf("restored");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_TRUE(
      restored[0].starts_with("veld-mark-2026-02-02.db; damaged copy at veld-mark.db.corrupt-"))
      << restored[0];
  EXPECT_EQ(markOf(rig.sup.paths.database()), "newest");
  // The launch that failed and the one made after the restore. The supervisor is started again by
  // the recovery, not by the test.
  EXPECT_EQ(rig.sup.launcher->launches.size(), 2u);
  EXPECT_EQ(rig.sup.phase().kind, ServerPhase::Kind::running);

  // Damaged again: the next offer takes the older one, never the first.
  rig.sup.launcher->last().exit(6);
  rig.sup.run();
  rig.recovery->offerRestore();
  rig.settle();
  EXPECT_EQ(rig.sup.traceOf("restore-offer"),
            (std::vector<std::string>{"veld-mark-2026-02-02.db", "veld-mark-2026-02-01.db"}));
  EXPECT_EQ(markOf(rig.sup.paths.database()), "older");
  rig.sup.launcher->last().exit(6);
  rig.sup.run();
  rig.recovery->offerRestore();
  rig.settle();
  // Backups already used are neither offered nor counted as unreadable, hence the 0. The
  // explanation stays off the screen too.
  EXPECT_EQ(rig.sup.traceOf("restore-offer").back(), "none (0 unreadable)");
  EXPECT_TRUE(rig.ui.shown.empty());
}

// The first part gives an answer other than "restore", which ends the offer without a dialog and
// without touching the database. The second gives the right word outside isolation, where it has
// no effect.
TEST(DatabaseRecovery, OtherTestAnswersDoNothingAndOnlyIsolatedRunsReadThem) {
  {
    RecoveryRig rig(testing::Vars{{"VELDMARK_APP_RESTORE_ANSWER", "no"}});
    soundDb(rig.backups() / "veld-mark-2026-02-02.db", "newest");
    rig.failDamaged();
    rig.recovery->offerRestore();
    rig.settle();
    EXPECT_TRUE(rig.ui.shown.empty());
    EXPECT_EQ(bytesOf(rig.sup.paths.database()), "damaged");
    EXPECT_FALSE(rig.recovery->offering());
  }
  {
    // Not isolated: the variable is ignored and the user is asked.
    const TestHooks plain(testing::snapshot({{"VELDMARK_APP_RESTORE_ANSWER", "restore"}}));
    RecoveryRig rig({}, &plain);
    soundDb(rig.backups() / "veld-mark-2026-02-02.db", "newest");
    rig.failDamaged();
    rig.ui.holdAnswers = true;
    rig.recovery->offerRestore();
    // This returns although the question is still open. busy() covers the search and the restore,
    // while offering() lasts until the user has answered.
    rig.settle();
    ASSERT_EQ(rig.ui.messages(), std::vector<std::string>{"Restore Quillmere from a backup?"});
    EXPECT_TRUE(rig.recovery->offering());
    rig.recovery->offerRestore();
    rig.settle();
    EXPECT_EQ(rig.ui.shown.size(), 1u) << "no second question while one is open";
    ASSERT_TRUE(rig.ui.shown[0].host) << "shown over a window";
    rig.ui.answer(1);  // Show in Folder
    EXPECT_FALSE(rig.recovery->offering());
    EXPECT_EQ(rig.desktop.calls(),
              std::vector<std::string>{"reveal-file " +
                                       (rig.backups() / "veld-mark-2026-02-02.db").string()});
    EXPECT_EQ(bytesOf(rig.sup.paths.database()), "damaged");

    // Showing or declining a backup does not use it up, so the same file is offered a second and a
    // third time until the user takes it.
    rig.recovery->offerRestore();  // "Not Now", then the overlay's button offers again
    rig.settle();
    rig.ui.answer(2);
    EXPECT_EQ(bytesOf(rig.sup.paths.database()), "damaged");
    rig.recovery->offerRestore();
    rig.settle();
    rig.ui.answer(0);
    rig.settle();
    EXPECT_EQ(markOf(rig.sup.paths.database()), "newest");
  }
}

TEST(DatabaseRecovery, AFailedRestoreAlertsAndLeavesTheServerStopped) {
  const TestHooks plain(testing::snapshot({}));
  RecoveryRig rig({}, &plain);
  soundDb(rig.backups() / "veld-mark-2026-02-02.db", "newest");
  soundDb(rig.backups() / "veld-mark-2026-02-01.db", "older");
  setTime(rig.backups() / "veld-mark-2026-02-01.db", 20);
  writeBytes(rig.sup.paths.database().string() + "-wal", "wal");
  rig.failDamaged();
  // Set only after the supervisor has failed, so that the restore itself is what breaks. The copy
  // succeeds and the first move fails, which is why the ".restoring" file is checked below.
  rig.failMoves = true;
  // The first 0 picks Restore in the question, and the second closes the alert about the failure.
  rig.ui.answers = {0, 0};
  rig.recovery->offerRestore();
  rig.settle();
  ASSERT_EQ(rig.ui.messages(), (std::vector<std::string>{"Restore Quillmere from a backup?",
                                                         "The backup could not be restored"}));
  EXPECT_TRUE(rig.ui.shown[1].alert.informative.ends_with("\n\nThe database was left as it was."));
  EXPECT_EQ(bytesOf(rig.sup.paths.database()), "damaged");
  EXPECT_EQ(bytesOf(rig.sup.paths.database().string() + "-wal"), "wal");
  EXPECT_FALSE(fs::exists(rig.sup.paths.database().string() + ".restoring"));
  // The server is not started again over a database known to be damaged, so there is still only
  // the one launch.
  EXPECT_EQ(rig.sup.phase().kind, ServerPhase::Kind::idle);
  EXPECT_EQ(rig.sup.launcher->launches.size(), 1u);

  // Another server holding the data: nothing is moved. The failed backup is
  // not offered again; the older one is.
  rig.failMoves = false;
  // The test plays the other server by holding the data lock until it ends. Moves work again by
  // now, so it is the lock alone that stops this restore.
  const DataLock other = DataLock::tryTake(DataLock::fileFor(rig.sup.paths.database()));
  ASSERT_TRUE(other.taken());
  rig.ui.answers = {0, 0};
  rig.recovery->offerRestore();
  rig.settle();
  EXPECT_EQ(rig.ui.messages().back(), "The backup could not be restored");
  EXPECT_TRUE(rig.ui.shown.back().alert.informative.starts_with("Another Quillmere server"));
  EXPECT_EQ(bytesOf(rig.sup.paths.database()), "damaged");
}

TEST(DatabaseRecovery, ItsDialogIsWatchedFromTheQuestionToTheAnswer) {
  const TestHooks plain(testing::snapshot({}));
  RecoveryRig rig({}, &plain);
  soundDb(rig.backups() / "veld-mark-2026-02-02.db", "newest");
  rig.failDamaged();
  std::vector<bool> seen;
  const Subscription watching = rig.recovery->watchDialog([&](bool up) { seen.push_back(up); });
  rig.sup.run();
  // The watcher hears the current state first, once the loop has run, and not only later changes.
  EXPECT_EQ(seen, std::vector<bool>{false});
  rig.ui.holdAnswers = true;
  rig.recovery->offerRestore();
  // Checking the backup takes its own time, so the loop is turned until the question is open.
  ASSERT_TRUE(qm::testing::eventually([&] {
    rig.sup.run();
    return !rig.ui.open.empty();
  }));
  rig.sup.run();
  EXPECT_EQ(seen, (std::vector<bool>{false, true})) << "up with the question";
  rig.ui.answer(2);  // Not Now
  rig.sup.run();
  // The exact list also shows that no state is reported twice in a row.
  EXPECT_EQ(seen, (std::vector<bool>{false, true, false}));
  EXPECT_FALSE(rig.recovery->offering());
}

// Three unreadable files lead to the explanation, whose count has to match the search. With no
// backup to point at, its folder button reveals the damaged database.
TEST(DatabaseRecovery, NoBackupExplainsAndShowsTheDatabase) {
  const TestHooks plain(testing::snapshot({}));
  RecoveryRig rig({}, &plain);
  garbage(rig.backups() / "veld-mark-1.db");
  garbage(rig.backups() / "veld-mark-2.db");
  garbage(rig.backups() / "veld-mark-3.db");
  rig.failDamaged();
  rig.ui.answers = {0};
  rig.recovery->offerRestore();
  rig.settle();
  ASSERT_EQ(rig.ui.shown.size(), 1u);
  EXPECT_EQ(rig.ui.shown[0].alert, DatabaseRecovery::explanation(3, rig.sup.paths));
  EXPECT_EQ(rig.desktop.calls(),
            std::vector<std::string>{"reveal-file " + rig.sup.paths.database().string()});
  EXPECT_FALSE(rig.recovery->offering());
}

}  // namespace
}  // namespace qm::desktop

// Backups: the daily copy and its naming, one copy per UTC day, and pruning
// that keeps 7 daily and 3 upgrade copies and never touches anything else.
#include "store/durability.h"

#include <gtest/gtest.h>

#include <chrono>

#include "store/main_db.h"
#include "support/db_fixture.h"

namespace qm::testing {
namespace {

using namespace std::chrono;

// Adding hours to a calendar day keeps the result in UTC, whatever the machine's time zone. Hours
// 0 to 23 stay on the given date; 24 would already be the next day.
system_clock::time_point utc(int y, unsigned m, unsigned d, int hour) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hour};
}

// Directory iteration has no defined order, so the names are sorted before they are joined, one
// per line. An exact comparison then also catches files that should not be there. Subfolders are
// listed by name but not entered, an empty folder gives an empty string, and a missing one throws.
std::string listing(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += n + "\n";
  return out;
}

// The first and last hour of one day must give the same name, since the daily name doubles as the
// mark that the day is done. A database path without a folder part gives a relative backups
// folder.
TEST(BackupNames, FollowTheUtcDateAndTheVersion) {
  EXPECT_EQ(store::durability::daily_name(utc(2025, 3, 7, 0)), "veld-mark-2025-03-07.db");
  EXPECT_EQ(store::durability::daily_name(utc(2025, 3, 7, 23)), "veld-mark-2025-03-07.db");
  EXPECT_EQ(store::durability::upgrade_name(9), "veld-mark-pre-v9.db");
  EXPECT_EQ(store::durability::upgrade_name(15), "veld-mark-pre-v15.db");
  EXPECT_EQ(store::durability::backups_dir("/a/b/veld-mark.db"), "/a/b/backups");
  EXPECT_EQ(store::durability::backups_dir("veld-mark.db"), "backups");
}

TEST(DailyBackup, CopiesOncePerDayAndTheCopyIsTheDatabase) {
  TempDir dir;
  auto config = storage_config(dir);
  auto db = store::open_main_db(config.main_db_settings());
  db.conn()->exec(
      "INSERT INTO workstream_ticket (id, title, project_id, created_at, updated_at) "
      "VALUES ('t1', 'keep me', 'inbox', 'c', 'u')");

  // The clock is passed in as a callable, so the test picks the day instead of depending on when
  // it runs.
  auto made =
      store::durability::backup_job(db.pool, config.db_path, [] { return utc(2025, 3, 7, 5); });
  auto expected = dir / "data/backups/veld-mark-2025-03-07.db";
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(*made, expected);
  EXPECT_EQ(sql(expected, "PRAGMA user_version"), "16\n");
  EXPECT_EQ(sql(expected, "SELECT id, title FROM workstream_ticket"), "t1|keep me\n");
  EXPECT_EQ(sql(expected, "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(listing(dir / "data/backups"), "veld-mark-2025-03-07.db\n");

  // Deleting the row makes the live database differ from the morning's copy. A second copy on the
  // same day would therefore show a count of 0 instead of 1.
  db.conn()->exec("DELETE FROM workstream_ticket");
  auto again =
      store::durability::backup_job(db.pool, config.db_path, [] { return utc(2025, 3, 7, 22); });
  EXPECT_FALSE(again.has_value());
  EXPECT_EQ(sql(expected, "SELECT count(*) FROM workstream_ticket"), "1\n");  // not overwritten

  // Only two hours after the previous call, but past midnight UTC: the calendar date decides, not
  // the time elapsed.
  auto next =
      store::durability::backup_job(db.pool, config.db_path, [] { return utc(2025, 3, 8, 0); });
  EXPECT_EQ(next, dir / "data/backups/veld-mark-2025-03-08.db");
}

TEST(DailyBackup, PruningKeepsSevenDailyAndThreeUpgradeCopies) {
  TempDir dir;
  auto config = storage_config(dir);
  auto db = store::open_main_db(config.main_db_settings());
  auto backups = dir / "data/backups";
  // Eight old days plus the copy made for the 9th give nine daily files. Keeping seven leaves the
  // 3rd to the 9th, so the 1st and 2nd go and the new copy counts towards the limit.
  for (unsigned d = 1; d <= 8; ++d)
    write_file(backups / store::durability::daily_name(utc(2025, 3, d, 1)), "old");
  for (int v : {8, 9, 10, 15}) write_file(backups / store::durability::upgrade_name(v), "old");
  write_file(backups / "veld-mark-notes.txt", "mine");
  // Written after the database was opened, because opening removes such leftovers. That it
  // survives shows that pruning leaves partial files alone.
  write_file(backups / ".veld-mark-2025-03-07.db.partial", "leftover");
  write_file(backups / "other.db", "not ours");

  auto made =
      store::durability::backup_job(db.pool, config.db_path, [] { return utc(2025, 3, 9, 12); });
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(listing(backups),
            ".veld-mark-2025-03-07.db.partial\n"
            "other.db\n"
            "veld-mark-2025-03-03.db\n"
            "veld-mark-2025-03-04.db\n"
            "veld-mark-2025-03-05.db\n"
            "veld-mark-2025-03-06.db\n"
            "veld-mark-2025-03-07.db\n"
            "veld-mark-2025-03-08.db\n"
            "veld-mark-2025-03-09.db\n"
            "veld-mark-notes.txt\n"
            "veld-mark-pre-v15.db\n"
            "veld-mark-pre-v8.db\n"
            "veld-mark-pre-v9.db\n");
}

TEST(BackupNow, ReplacesAnExistingCopyAndALeftoverPartialFile) {
  TempDir dir;
  auto config = storage_config(dir);
  auto db = store::open_main_db(config.main_db_settings());
  auto backups = dir / "data/backups";
  write_file(backups / "veld-mark-pre-v9.db", "stale copy");
  write_file(backups / ".veld-mark-pre-v9.db.partial", "half written");
  auto conn = db.conn();
  // Unlike the daily job, which returns no path when the day's copy exists, this call takes the
  // name as given and replaces what is there. Reading a schema version from the result proves that
  // the stale text is gone.
  auto path = store::durability::backup_now(*conn, config.db_path, "veld-mark-pre-v9.db");
  EXPECT_EQ(path, backups / "veld-mark-pre-v9.db");
  EXPECT_EQ(sql(path, "PRAGMA user_version"), "16\n");
  EXPECT_EQ(listing(backups), "veld-mark-pre-v9.db\n");
}

TEST(DailyBackup, FailedCopyReportsAndDoesNotPrune) {
  TempDir dir;
  auto config = storage_config(dir);
  auto db = store::open_main_db(config.main_db_settings());
  auto backups = dir / "data/backups";
  // Nine copies already exceed the limit of seven, so any pruning would delete the one from the
  // 1st. Its survival shows that a failed copy costs no older backup.
  for (unsigned d = 1; d <= 9; ++d)
    write_file(backups / store::durability::daily_name(utc(2025, 3, d, 1)), "old");
  // A folder under the partial name makes VACUUM INTO fail.
  std::filesystem::create_directories(backups / ".veld-mark-2025-03-10.db.partial/x");
  // The folder is not empty, so a plain file removal cannot clear it out of the way either. The
  // error reaches the caller as an exception, not as an empty result.
  EXPECT_ANY_THROW(
      store::durability::backup_job(db.pool, config.db_path, [] { return utc(2025, 3, 10, 1); }));
  EXPECT_TRUE(std::filesystem::exists(backups / "veld-mark-2025-03-01.db"));
}

// A copy that never finished (the copy before an upgrade failed, or the server
// was killed during it) leaves its ".partial" file. The upgrade went on, so no
// later start copies under that name again; the next start removes it. Other
// files, finished copies and a hidden file of someone else's, stay.
TEST(UnfinishedCopies, AreRemovedAtTheNextStart) {
  TempDir dir;
  auto config = storage_config(dir);
  // The database is made without opening it through the store, so the files planted below are in
  // place before the one start under test.
  make_main_db_at(config.db_path, 16);
  auto backups = dir / "data/backups";
  auto half = read_file(config.db_path);
  // One leftover holds half a database and the next is empty: both must go, whatever their
  // content. A finished copy under the same final name stays.
  write_file(backups / ".veld-mark-pre-v9.db.partial", half.substr(0, half.size() / 2));
  write_file(backups / ".veld-mark-2025-03-07.db.partial", "");
  write_file(backups / "veld-mark-pre-v9.db", "finished");
  write_file(backups / "veld-mark-notes.txt", "notes");
  // Hidden and ending in ".partial", but without the backup prefix, so the clean-up must pass over
  // it.
  write_file(backups / ".notes.partial", "not ours");
  LogCapture log;
  store::open_main_db(config.main_db_settings());
  auto text = log.text();
  EXPECT_EQ(listing(backups), ".notes.partial\nveld-mark-notes.txt\nveld-mark-pre-v9.db\n");
  EXPECT_NE(text.find("INFO removed an unfinished backup path=" +
                      (backups / ".veld-mark-pre-v9.db.partial").string()),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace qm::testing

// The legacy import over real files: a container database the test builds,
// the app's folders in a temporary home (not isolated, as only an ordinary
// launch is offered the import), a scripted user.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "core/settings/app_settings.h"
#include "core/recovery/legacy_import.h"
#include "core/data/data_lock.h"
#include "core/platform/paths.h"
#include "core/platform/test_hooks.h"
#include "support/temp_dir.h"
#include "tests/core/support/fake_ui.h"
#include "tests/core/support/sqlite_files.h"
#include "tests/core/support/support.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using testing::FakeUi;

std::string bytesOf(const fs::path& f) {
  std::ifstream in(f, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct ImportRig {
  explicit ImportRig(bool isolated = false)
      : env(home.env(isolated ? testing::Vars{{"VELDMARK_APP_DATA", (home.dir / "run").string()}}
                              : testing::Vars{})),
        hooks(env),
        paths(env, hooks, home.dir / "bin/quillmere"),
        settings(std::make_unique<AppSettings>(paths, hooks, exec)) {
    fs::create_directories(legacy);
  }
  // A container database: 1 comment, 2 reviews, one active and one inactive repo.
  void makeLegacy() {
    testing::execSql(legacyDb,
                     "CREATE TABLE comment(id TEXT, body TEXT);"
                     "CREATE TABLE review(id TEXT);"
                     "CREATE TABLE repo(rel_path TEXT, active INTEGER);"
                     "INSERT INTO comment VALUES('c1', 'looks right');"
                     "INSERT INTO review VALUES('r1'), ('r2');"
                     "INSERT INTO repo VALUES('work/app', 1), ('old', 0), (NULL, 1);");
  }
  LegacyImport::Setup setup() {
    return LegacyImport::Setup{&paths, settings.get(), &ui, [this] { ++activations; },
                               std::chrono::seconds(30)};
  }
  // The source goes away between the offer and the answer, so the accepted
  // import fails; `movedDb` holds it until a test brings it back.
  void takeTheSourceAwayAtTheAnswer() {
    ui.beforeModalAnswer = [this](const Alert&) {
      if (fs::exists(legacyDb)) fs::rename(legacyDb, movedDb);
    };
  }
  // A legacy database whose accepted import fails: the offer, then the failure.
  void runAFailingImport() {
    makeLegacy();
    takeTheSourceAwayAtTheAnswer();
    ui.answers = {0, 0};
    LegacyImport::runIfNeeded(setup());
  }
  SettingsStore& store() { return settings->defaults(); }
  bool decided() { return store().boolean(LegacyImport::kDecidedKey).value_or(false); }

  testing::HomeFixture home;
  fs::path legacy = home.home / ".config/veld-mark/data";
  fs::path legacyDb = legacy / "veld-mark.db";
  fs::path movedDb = home.dir / "moved.db";
  std::shared_ptr<ManualExecutor> exec = ManualExecutor::create();
  EnvironmentSnapshot env;
  TestHooks hooks;
  Paths paths;
  std::unique_ptr<AppSettings> settings;
  FakeUi ui;
  int activations = 0;
};

TEST(LegacyImport, InspectCountsRowsAndActiveReposAndTheOfferTextFollows) {
  ImportRig rig;
  rig.makeLegacy();
  const auto summary = LegacyImport::inspect(rig.legacyDb);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->comments, 1);
  EXPECT_EQ(summary->reviews, 2);
  EXPECT_EQ(summary->repos, std::vector<std::string>{"work/app"}) << "NULL paths skipped";
  EXPECT_TRUE(summary->modified);

  LegacyImport::Summary s = *summary;
  s.modified.reset();
  EXPECT_EQ(LegacyImport::offerText(s, "~/.config/veld-mark/data"),
            "Found the Docker version's data in ~/.config/veld-mark/data: 1 comment and 2 reviews "
            "across 1 watched repo.\n\nThe app copies it; the original is left exactly as it is.");
  s.repos.clear();
  s.comments = 2;
  s.reviews = 1;
  EXPECT_EQ(LegacyImport::offerText(s, "~/d"),
            "Found the Docker version's data in ~/d: 2 comments and 1 review.\n\nThe app copies "
            "it; the original is left exactly as it is.");
  s.modified = std::chrono::system_clock::now();
  EXPECT_NE(LegacyImport::offerText(s, "~/d").find(" review, last changed "), std::string::npos);

  // Missing tables count nothing; a file SQLite cannot open gives no summary.
  testing::execSql(rig.home.dir / "empty.db", "CREATE TABLE other(x);");
  const auto empty = LegacyImport::inspect(rig.home.dir / "empty.db");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->comments + empty->reviews, 0);
  EXPECT_TRUE(empty->repos.empty());
  EXPECT_FALSE(LegacyImport::inspect(rig.home.dir / "missing.db"));
}

TEST(LegacyImport, TheOfferShowsTheCountsAndTheAbbreviatedFolder) {
  ImportRig rig;
  rig.makeLegacy();
  rig.ui.answers = {1};
  LegacyImport::runIfNeeded(rig.setup());
  ASSERT_EQ(rig.ui.shown.size(), 1u);
  const Alert& offer = rig.ui.shown[0].alert;
  EXPECT_TRUE(rig.ui.shown[0].modal);
  EXPECT_EQ(offer.message, "Bring your reviews over from the Docker version?");
  EXPECT_TRUE(offer.informative.starts_with(
      "Found the Docker version's data in ~/.config/veld-mark/data: 1 comment and 2 reviews "
      "across 1 watched repo, last changed "));
  EXPECT_EQ(offer.buttons, (std::vector<std::string>{"Import", "Start Fresh"}));
  EXPECT_EQ(rig.activations, 1);
  // Start Fresh: the flag only.
  EXPECT_TRUE(rig.decided());
  EXPECT_FALSE(fs::exists(rig.paths.database()));
  EXPECT_FALSE(rig.store().stores("codeRoot"));
  LegacyImport::runIfNeeded(rig.setup());
  EXPECT_EQ(rig.ui.shown.size(), 1u) << "decided: never offered again";
}

TEST(LegacyImport, ImportCopiesEveryRowAndLeavesTheOriginalAsItWas) {
  ImportRig rig;
  rig.makeLegacy();
  fs::create_directories(rig.legacy / "artifacts/t1");
  std::ofstream(rig.legacy / "artifacts/t1/shot.png") << "png";
  // A checkout under ~/Code and one under the home folder: a tie, Code wins;
  // a linked worktree's ".git" file counts.
  fs::create_directories(rig.home.home / "Code/work/app");
  std::ofstream(rig.home.home / "Code/work/app/.git") << "gitdir: elsewhere";
  fs::create_directories(rig.home.home / "work/app/.git");
  // Left from an earlier attempt and a stale log at the target.
  fs::create_directories(rig.paths.appSupport());
  std::ofstream(rig.paths.database().string() + ".importing") << "stale";
  std::ofstream(rig.paths.database().string() + "-wal") << "stale wal";
  fs::create_directories(rig.paths.artifacts());  // empty: a failed run's leftover

  const std::string before = bytesOf(rig.legacyDb);
  const auto mtime = fs::last_write_time(rig.legacyDb);
  rig.ui.answers = {0};
  LegacyImport::runIfNeeded(rig.setup());
  EXPECT_EQ(rig.ui.messages(),
            std::vector<std::string>{"Bring your reviews over from the Docker version?"});
  EXPECT_EQ(testing::queryText(rig.paths.database(), "SELECT group_concat(id) FROM review"),
            "r1,r2");
  EXPECT_EQ(testing::queryText(rig.paths.database(), "SELECT body FROM comment"), "looks right");
  EXPECT_EQ(testing::queryText(rig.paths.database(), "SELECT count(*) FROM repo"), "3");
  EXPECT_EQ(bytesOf(rig.legacyDb), before);
  EXPECT_EQ(fs::last_write_time(rig.legacyDb), mtime);
  EXPECT_EQ(testing::listNames(rig.legacy),
            std::vector<std::string>({"artifacts", "veld-mark.db"}));
  EXPECT_FALSE(fs::exists(rig.paths.database().string() + ".importing"));
  EXPECT_FALSE(fs::exists(rig.paths.database().string() + "-wal"));
  EXPECT_EQ(bytesOf(rig.paths.artifacts() / "t1/shot.png"), "png");
  EXPECT_TRUE(rig.decided());
  EXPECT_EQ(rig.store().string("codeRoot"), (rig.home.home / "Code").string());
}

TEST(LegacyImport, TheGuessNeverReplacesAChosenFolderAndFallsBackToHome) {
  ImportRig rig;
  fs::create_directories(rig.home.home / "Code");
  fs::create_directories(rig.home.home / "a/.git");
  fs::create_directories(rig.home.home / "b/.git");
  fs::create_directories(rig.home.home / "Code/a/.git");
  EXPECT_EQ(LegacyImport::bestCodeRoot({"a", "b"}, rig.paths), rig.home.home.string());
  EXPECT_EQ(LegacyImport::bestCodeRoot({"a"}, rig.paths), (rig.home.home / "Code").string());
  EXPECT_EQ(LegacyImport::bestCodeRoot({"none"}, rig.paths), std::nullopt);
  EXPECT_EQ(LegacyImport::bestCodeRoot({}, rig.paths), std::nullopt);

  rig.makeLegacy();
  rig.settings->codeRoot.set("/chosen");
  rig.ui.answers = {0};
  LegacyImport::runIfNeeded(rig.setup());
  EXPECT_TRUE(fs::exists(rig.paths.database()));
  EXPECT_EQ(rig.store().string("codeRoot"), "/chosen");
}

TEST(LegacyImport, ExistingArtifactsAreNeverMergedOrReplaced) {
  ImportRig rig;
  fs::create_directories(rig.legacy / "artifacts");
  std::ofstream(rig.legacy / "artifacts/old.txt") << "old";
  fs::create_directories(rig.paths.artifacts());
  std::ofstream(rig.paths.artifacts() / "new.txt") << "new";
  LegacyImport::copyArtifacts(rig.paths);
  EXPECT_EQ(testing::listNames(rig.paths.artifacts()), std::vector<std::string>{"new.txt"});
}

TEST(LegacyImport, AnUnopenableSourceFailsWithItsPathAndLeavesTheFlagUnset) {
  ImportRig rig;
  rig.runAFailingImport();
  ASSERT_EQ(rig.ui.shown.size(), 2u);
  const Alert& failed = rig.ui.shown[1].alert;
  EXPECT_EQ(failed.message, "The import did not finish");
  EXPECT_TRUE(failed.warning);
  EXPECT_TRUE(failed.informative.starts_with("could not open " + rig.legacyDb.string() + ": "))
      << failed.informative;
  EXPECT_TRUE(failed.informative.ends_with(
      "\n\nQuillmere will start with no data and offers the import again at the next launch. "
      "The original is untouched."))
      << failed.informative;
  EXPECT_FALSE(rig.decided());
  EXPECT_FALSE(fs::exists(rig.paths.database()));
}

TEST(LegacyImport, AFailedArtifactsCopyFailsTheImportAndKeepsTheOfferOpen) {
  ImportRig rig;
  rig.makeLegacy();
  fs::create_directories(rig.legacy / "artifacts/t1");
  std::ofstream(rig.legacy / "artifacts/t1/shot.png") << "png";
  // A kind of entry the copy refuses (as root, a permission would not stop it).
  ASSERT_EQ(::mkfifo((rig.legacy / "artifacts/t1/pipe").c_str(), 0600), 0);

  rig.ui.answers = {0, 0};
  LegacyImport::runIfNeeded(rig.setup());
  ASSERT_EQ(rig.ui.shown.size(), 2u);
  const Alert& failed = rig.ui.shown[1].alert;
  EXPECT_EQ(failed.message, "The import did not finish");
  EXPECT_TRUE(failed.warning);
  EXPECT_TRUE(failed.informative.starts_with("could not copy " + (rig.legacy / "artifacts").string() +
                                             " to " + rig.paths.artifacts().string() + ": "))
      << failed.informative;
  EXPECT_FALSE(rig.decided());
  EXPECT_FALSE(fs::exists(rig.paths.database())) << "no half import passes for a whole one";
  EXPECT_FALSE(fs::exists(rig.paths.artifacts()));
  EXPECT_EQ(testing::listNames(rig.paths.appSupport()), std::vector<std::string>{});
  EXPECT_FALSE(rig.store().stores("codeRoot"));

  // The launch goes on: the server makes a fresh database and an empty
  // artifacts folder, and is used a little.
  auto serverRun = [&](const std::string& note) {
    testing::execSql(rig.paths.database(),
                     "CREATE TABLE IF NOT EXISTS note(t TEXT); INSERT INTO note VALUES('" + note +
                         "');");
    fs::create_directories(rig.paths.artifacts());
  };
  serverRun("since the failure");

  // Still broken, the next launch offers again and fails again, the fresh
  // database left as it was.
  rig.ui.answers = {0, 0};
  LegacyImport::runIfNeeded(rig.setup());
  ASSERT_EQ(rig.ui.shown.size(), 4u);
  EXPECT_EQ(rig.ui.shown[2].alert.message, "Bring your reviews over from the Docker version?");
  EXPECT_EQ(rig.ui.shown[3].alert.message, "The import did not finish");
  EXPECT_FALSE(rig.decided());
  EXPECT_EQ(testing::queryText(rig.paths.database(), "SELECT t FROM note"), "since the failure");
  EXPECT_EQ(testing::listNames(rig.paths.appSupport()), std::vector<std::string>{"veld-mark.db"});

  // Mended, the next launch offers again and brings both over; the database
  // the server made meanwhile is kept aside.
  fs::remove(rig.legacy / "artifacts/t1/pipe");
  rig.ui.answers = {0};
  LegacyImport::runIfNeeded(rig.setup());
  ASSERT_EQ(rig.ui.shown.size(), 5u);
  EXPECT_EQ(rig.ui.shown[4].alert.message, "Bring your reviews over from the Docker version?");
  EXPECT_TRUE(rig.decided());
  EXPECT_EQ(testing::queryText(rig.paths.database(), "SELECT count(*) FROM review"), "2");
  EXPECT_EQ(bytesOf(rig.paths.artifacts() / "t1/shot.png"), "png");
  std::vector<std::string> aside;
  for (const auto& name : testing::listNames(rig.paths.appSupport())) {
    if (name.starts_with("veld-mark.db.before-import-")) aside.push_back(name);
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(testing::queryText(rig.paths.appSupport() / aside[0], "SELECT t FROM note"),
            "since the failure");

  // Decided now: the offer stays away.
  LegacyImport::runIfNeeded(rig.setup());
  EXPECT_EQ(rig.ui.shown.size(), 5u);
}

TEST(LegacyImport, StartFreshAfterAFailedImportEndsTheOfferAndAHeldDatabaseIsLeftAlone) {
  ImportRig rig;
  rig.runAFailingImport();
  ASSERT_EQ(rig.ui.shown.size(), 2u);
  rig.ui.beforeModalAnswer = nullptr;
  fs::rename(rig.movedDb, rig.legacyDb);
  testing::execSql(rig.paths.database(), "CREATE TABLE note(t TEXT);");

  // While another server holds that database, the import leaves it alone.
  {
    const DataLock held = DataLock::tryTake(DataLock::fileFor(rig.paths.database()));
    ASSERT_TRUE(held.taken());
    rig.ui.answers = {0, 0};
    LegacyImport::runIfNeeded(rig.setup());
    ASSERT_EQ(rig.ui.shown.size(), 4u);
    EXPECT_TRUE(rig.ui.shown[3].alert.informative.starts_with("another Quillmere is using "))
        << rig.ui.shown[3].alert.informative;
    EXPECT_FALSE(rig.decided());
    EXPECT_EQ(testing::queryText(rig.paths.database(), "SELECT count(*) FROM sqlite_master"), "1");
  }

  rig.ui.answers = {1};
  LegacyImport::runIfNeeded(rig.setup());
  ASSERT_EQ(rig.ui.shown.size(), 5u);
  EXPECT_TRUE(rig.decided());
  LegacyImport::runIfNeeded(rig.setup());
  EXPECT_EQ(rig.ui.shown.size(), 5u);
  const auto names = testing::listNames(rig.paths.appSupport());
  EXPECT_EQ(std::count(names.begin(), names.end(), "veld-mark.db"), 1);
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.find("import") != std::string::npos; }),
            0);
}

TEST(LegacyImport, AGarbageSourceStopsPartWayAndLeavesNoCopy) {
  ImportRig rig;
  fs::create_directories(rig.paths.appSupport());
  std::ofstream(rig.home.dir / "garbage.db") << std::string(8192, 'x');
  try {
    LegacyImport::copyDatabase(rig.home.dir / "garbage.db", rig.paths.database(),
                               std::chrono::seconds(1));
    FAIL() << "copied";
  } catch (const LegacyImport::Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("the copy stopped part-way")) << e.what();
  }
  EXPECT_EQ(testing::listNames(rig.paths.appSupport()), std::vector<std::string>{});
}

TEST(LegacyImport, ASourceHeldBusyGivesUpAfterTheLimit) {
  ImportRig rig;
  rig.makeLegacy();
  fs::create_directories(rig.paths.appSupport());
  // Another process's writer holds the source's exclusive lock throughout.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(rig.legacyDb.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  try {
    LegacyImport::copyDatabase(rig.legacyDb, rig.paths.database(), std::chrono::milliseconds(300));
    ADD_FAILURE() << "copied";
  } catch (const LegacyImport::Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("the copy stopped part-way")) << e.what();
  }
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_EQ(testing::listNames(rig.paths.appSupport()), std::vector<std::string>{});
}

TEST(LegacyImport, NoOfferWhenIsolatedOrWhenTheAppHasADatabase) {
  {
    ImportRig rig;
    rig.makeLegacy();
    fs::create_directories(rig.paths.appSupport());
    std::ofstream(rig.paths.database()) << "";
    LegacyImport::runIfNeeded(rig.setup());
    EXPECT_TRUE(rig.ui.shown.empty());
    EXPECT_FALSE(rig.decided()) << "left as it was";
  }
  {
    ImportRig rig(true);
    rig.makeLegacy();
    rig.store().set(LegacyImport::kDecidedKey, false);
    LegacyImport::runIfNeeded(rig.setup());
    EXPECT_TRUE(rig.ui.shown.empty());
  }
  {
    ImportRig rig;  // no container database
    LegacyImport::runIfNeeded(rig.setup());
    EXPECT_TRUE(rig.ui.shown.empty());
  }
}

}  // namespace
}  // namespace qm::desktop

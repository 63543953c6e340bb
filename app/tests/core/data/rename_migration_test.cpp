// Carrying earlier identities' data over, on real folders in the isolated test
// layout (and the ordinary XDG layout for the web storage).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/settings/app_settings.h"
#include "core/platform/paths.h"
#include "core/data/rename_migration.h"
#include "core/settings/settings_store.h"
#include "core/platform/test_hooks.h"
#include "support/temp_dir.h"
#include "tests/core/support/support.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using qm::testing::read_file;
using qm::testing::write_file;
using testing::Vars;

// Runs RenameMigration against real folders and checks what ends up on disk, in the log and in the
// trace file. The fixture turns a temporary home into an environment with a data folder and a
// former root, builds hooks and then paths from it, and makes a new migration object on each
// request. A test first seeds an earlier identity's folders or preferences, then calls
// moveFormerData, migrateDefaults or migrateWebStorage, and often calls again to show that a
// repeat changes nothing. Tests of the ordinary layout, or of an isolated run without former
// variables, build their own environment instead.
struct MigrationFixture {
  testing::HomeFixture home;
  fs::path data = home.dir / "run";
  fs::path former;  // VELDMARK_APP_FORMER_ROOT
  std::shared_ptr<testing::LogRecorder> log = testing::LogRecorder::install();
  std::unique_ptr<TestHooks> hooks;
  // Declared after hooks, which it is built from, so it is also destroyed first.
  std::unique_ptr<Paths> paths;

  explicit MigrationFixture(std::optional<fs::path> formerRoot = std::nullopt, Vars extra = {}) {
    // The default former root lies inside the test's home, which is why a folder reported to the
    // user can start with "~". These assignments replace entries of the same name in extra.
    former = formerRoot ? *formerRoot : home.home / "former";
    extra["VELDMARK_APP_DATA"] = data.string();
    extra["VELDMARK_APP_FORMER_ROOT"] = former.string();
    extra["VELDMARK_APP_TRACE"] = "";
    const auto env = home.env(extra);
    hooks = std::make_unique<TestHooks>(env);
    paths = std::make_unique<Paths>(env, *hooks, "/opt/bin/quillmere");
  }
  // The recorder belongs to one test, so the system log is cleared before the next one starts.
  ~MigrationFixture() { setSystemLog(nullptr); }
  RenameMigration migration() const { return RenameMigration(*paths, *hooks); }
  fs::path support(const char* id = "hollowtide") const { return former / id / "support"; }
  // Reads the trace file afresh at each call and drops the first tab-separated field of a line, so
  // tests compare just the event. With no trace file the stream fails to open and the list is
  // empty.
  std::vector<std::string> traces() const {
    std::vector<std::string> out;
    std::ifstream in(data / "supervisor-trace.log");
    // In a line without a tab, find gives npos, and npos + 1 wraps to 0, so the line is kept
    // whole.
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find('\t') + 1));
    return out;
  }
};

// Lays out six top-level entries: the database with its -wal and -shm companions, a lock file, and
// two folders with content. The file contents are plain words, so a test can tell which file
// arrived where.
void fillSupport(const fs::path& support) {
  fs::create_directories(support / "backups");
  fs::create_directories(support / "artifacts/a1");
  write_file(support / "veld-mark.db", "database");
  write_file(support / "veld-mark.db-wal", "wal");
  write_file(support / "veld-mark.db-shm", "shm");
  write_file(support / "veld-mark.db.lock", "");
  write_file(support / "backups/veld-mark-2026-01-01.db", "backup");
  write_file(support / "artifacts/a1/shot.png", "png");
}

TEST(RenameMigration, AFirstLaunchMovesEverythingAndRemovesTheEmptiedFolder) {
  MigrationFixture f;
  fillSupport(f.support());
  fs::create_directories(f.former / "hollowtide/caches");
  write_file(f.former / "hollowtide/caches/index.db", "index");
  fs::create_directories(f.former / "hollowtide/logs");
  write_file(f.former / "hollowtide/logs/server.log", "old log");
  fs::create_directories(f.paths->appSupport() / "backups");  // empty: replaced

  // An empty result means that no running server held the move up. It does not by itself mean that
  // something moved.
  EXPECT_EQ(f.migration().moveFormerData(), std::nullopt);
  const fs::path s = f.paths->appSupport();
  EXPECT_EQ(read_file(s / "veld-mark.db"), "database");
  EXPECT_EQ(read_file(s / "veld-mark.db-wal"), "wal");
  EXPECT_EQ(read_file(s / "veld-mark.db-shm"), "shm");
  EXPECT_EQ(read_file(s / "backups/veld-mark-2026-01-01.db"), "backup");
  EXPECT_EQ(read_file(s / "artifacts/a1/shot.png"), "png");
  EXPECT_EQ(read_file(f.paths->caches() / "index.db"), "index");
  EXPECT_EQ(read_file(f.paths->logs() / "server.log"), "old log");
  EXPECT_FALSE(fs::exists(f.support()));
  EXPECT_FALSE(fs::exists(f.former / "hollowtide/caches"));
  EXPECT_TRUE(f.log->contains("Quillmere rename: moved Hollowtide's data to " + s.string()));
  // The count of 8 agrees with the six top-level entries from fillSupport plus one each for the
  // caches and the logs.
  EXPECT_EQ(f.traces(), std::vector<std::string>{"rename\tmoved 8"});

  // Once the database is ours, later runs move nothing.
  fillSupport(f.support("veldmark"));
  EXPECT_EQ(f.migration().moveFormerData(), std::nullopt);
  // The second identity's database stays put because the current folder now holds one, put there
  // by the first run.
  EXPECT_TRUE(fs::exists(f.support("veldmark") / "veld-mark.db"));
}

TEST(RenameMigration, OnANameClashTheCurrentItemWinsAndTheEarlierOneStays) {
  MigrationFixture f;
  fillSupport(f.support());
  // This makes the current artifacts folder non-empty, unlike the empty backups folder in the
  // first test, which gives way to the earlier one.
  write_file(f.paths->appSupport() / "artifacts/mine.txt", "current");
  f.migration().moveFormerData();
  EXPECT_EQ(read_file(f.paths->appSupport() / "artifacts/mine.txt"), "current");
  // Folders are not merged: although a1 has no counterpart here, it stays behind with the whole
  // earlier artifacts folder.
  EXPECT_FALSE(fs::exists(f.paths->appSupport() / "artifacts/a1"));
  EXPECT_EQ(read_file(f.support() / "artifacts/a1/shot.png"), "png");
  EXPECT_TRUE(fs::exists(f.paths->appSupport() / "veld-mark.db"));
  // The clash holds back just the clashing entry. The others have left, so the earlier support
  // folder survives with this single name in it.
  EXPECT_EQ(testing::listNames(f.support()), std::vector<std::string>{"artifacts"});
}

// The database, its -wal and its -shm follow SQLite's naming and belong together: a database
// opened beside a log that is not its own could lose or misread changes. One clash must therefore
// keep all three in place.
TEST(RenameMigration, AClashOnTheLogAloneMovesNoneOfTheDatabaseUnit) {
  MigrationFixture f;
  fillSupport(f.support());
  write_file(f.paths->appSupport() / "veld-mark.db-wal", "stray current wal");
  // A failed move is not reported through the return value, which speaks only of a running server.
  // The log and the trace carry the failure.
  EXPECT_EQ(f.migration().moveFormerData(), std::nullopt);
  const fs::path s = f.paths->appSupport();
  // Only the end state is checked, so it makes no difference whether the clash is found before the
  // first rename or earlier renames are undone.
  EXPECT_FALSE(fs::exists(s / "veld-mark.db"));
  EXPECT_FALSE(fs::exists(s / "veld-mark.db-shm"));
  EXPECT_EQ(read_file(s / "veld-mark.db-wal"), "stray current wal");
  for (const char* n : {"veld-mark.db", "veld-mark.db-wal", "veld-mark.db-shm"}) {
    EXPECT_TRUE(fs::exists(f.support() / n)) << n;
  }
  EXPECT_TRUE(fs::exists(s / "backups/veld-mark-2026-01-01.db")) << "the rest still moves";
  EXPECT_TRUE(f.log->contains("could not move " + (f.support() / "veld-mark.db").string() + ": "));
  const auto traces = f.traces();
  // Searched for rather than compared whole, because the entries that did move can leave trace
  // lines too.
  EXPECT_NE(std::find(traces.begin(), traces.end(), "rename\tfailed"), traces.end());
}

TEST(RenameMigration, DatabasesInBothPlacesMoveNothing) {
  MigrationFixture f;
  fillSupport(f.support());
  write_file(f.paths->database(), "current");
  EXPECT_EQ(f.migration().moveFormerData(), std::nullopt);
  EXPECT_EQ(read_file(f.paths->database()), "current");
  EXPECT_TRUE(fs::exists(f.support() / "backups"));
  // With two databases even entries without a clash stay, so the earlier database is not parted
  // from its backups. This is stricter than the clash on a single folder above.
  EXPECT_FALSE(fs::exists(f.paths->appSupport() / "backups"));
  EXPECT_TRUE(f.log->contains(" have a database; Hollowtide's was left where it is"));
  EXPECT_EQ(f.traces(), std::vector<std::string>{"rename\tboth"});
}

TEST(RenameMigration, ARunningEarlierServerStopsTheMoveAndTheLaterIdentitiesAlone) {
  MigrationFixture f;
  fillSupport(f.support());
  fillSupport(f.support("veldmark"));
  // flock conflicts between two opens of the file, in one process too.
  const int held = ::open((f.support() / "veld-mark.db.lock").c_str(), O_RDONLY);
  // LOCK_NB makes a lock that is already taken fail the test at once instead of hanging it. The
  // descriptor must stay open across the move, since closing it releases the lock.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const auto running = f.migration().moveFormerData();
  ::close(held);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->name, "Hollowtide");
  // The path is given in its short form, with the home folder written as "~".
  EXPECT_EQ(running->folder, "~/former/hollowtide/support");
  EXPECT_TRUE(fs::exists(f.support() / "veld-mark.db"));
  // The second identity has no lock held on it, yet it must not be moved instead: its database
  // would then take the place meant for the first one's.
  EXPECT_TRUE(fs::exists(f.support("veldmark") / "veld-mark.db"));
  EXPECT_FALSE(fs::exists(f.paths->database()));
  EXPECT_TRUE(f.log->contains(
      "Hollowtide's data is in use by its server; it will be moved once that has quit"));
  EXPECT_EQ(f.traces(), std::vector<std::string>{"rename\tin use"});
}

// Logs travel along with a move, as in the first test, but are no reason to begin one.
TEST(RenameMigration, ALogsFolderAloneStartsNoMove) {
  MigrationFixture f;
  fs::create_directories(f.former / "hollowtide/logs");
  write_file(f.former / "hollowtide/logs/server.log", "old");
  f.migration().moveFormerData();
  EXPECT_TRUE(fs::exists(f.former / "hollowtide/logs/server.log"));
  EXPECT_FALSE(fs::exists(f.paths->logs() / "server.log"));
  EXPECT_TRUE(f.traces().empty());
}

// A rename cannot cross file systems, so this forces the path that copies and then removes the
// source.
TEST(RenameMigration, AMoveFromMemoryToDiskCopiesWholeAndKeepsModificationTimes) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  struct stat shm, tmp;
  qm::testing::TempDir mem;  // placed below; this one only fixes a unique name
  const fs::path root = fs::path("/dev/shm") / ("qm-app-test-" + mem.path().filename().string());
  MigrationFixture f(root);
  ASSERT_EQ(::stat("/dev/shm", &shm), 0);
  ASSERT_EQ(::stat(f.home.dir.path().c_str(), &tmp), 0);
  // On a shared file system a plain rename would succeed and the copying would go untested, so the
  // test is skipped.
  if (shm.st_dev == tmp.st_dev) GTEST_SKIP() << "/dev/shm and the temp folder share a file system";
  fillSupport(f.support());
  // Two days back is far enough that a time set freshly by the copy cannot pass for the original.
  const auto oldTime = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(f.support() / "backups/veld-mark-2026-01-01.db", oldTime);
  f.migration().moveFormerData();
  const fs::path s = f.paths->appSupport();
  EXPECT_EQ(read_file(s / "veld-mark.db"), "database");
  EXPECT_EQ(read_file(s / "artifacts/a1/shot.png"), "png");
  EXPECT_EQ(fs::last_write_time(s / "backups/veld-mark-2026-01-01.db"), oldTime)
      << "backups are told apart by their times";
  EXPECT_FALSE(fs::exists(f.support()));
  // A name with a leading dot here would be a partial copy left under a temporary name.
  for (const auto& name : testing::listNames(s)) EXPECT_FALSE(name.starts_with(".")) << name;
  // This root lies outside the fixture's temporary home, so it has to be removed by hand.
  fs::remove_all(root);
}

// --- preferences ---

struct PrefsFixture : MigrationFixture {
  // Sets the prefix of the earlier preference names. An identity's store is the prefix plus its
  // name, as in com.example.former.hollowtide.
  PrefsFixture()
      : MigrationFixture(std::nullopt, {{"VELDMARK_APP_FORMER_DEFAULTS", "com.example.former"}}) {}
  SettingsStore store(const std::string& name) const {
    return SettingsStore(paths->preferences(), name);
  }
  SettingsStore target() const { return store("org.quillmere.Quillmere.selftest"); }
};

TEST(RenameMigration, PreferencesOfTheFirstIdentityArriveOnceWithFramesRenamed) {
  PrefsFixture f;
  auto hollow = f.store("com.example.former.hollowtide");
  hollow.set("NSWindow Frame Hollowtide.browser", std::string("0 0 800 600"));
  // The earlier app's own migration marker. It must not come across as if it were a setting.
  hollow.set("migratedFromVeld", true);
  hollow.set("port", std::int64_t{9100});
  hollow.set("codeRoot", std::string("/old/code"));
  f.store("com.example.former.veldmark").set("extraEnvironment", std::string("FROM_VELD=1"));
  f.target().set("port", std::int64_t{9200});

  f.migration().migrateDefaults();
  const auto t = f.target();
  EXPECT_EQ(t.string("NSWindow Frame Quillmere.browser"), "0 0 800 600");
  EXPECT_FALSE(t.stores("migratedFromVeld"));
  EXPECT_EQ(t.integer("port"), 9200) << "a current value is never overwritten";
  EXPECT_EQ(t.string("codeRoot"), "/old/code");
  EXPECT_FALSE(t.stores("extraEnvironment")) << "only one identity's preferences are carried";
  EXPECT_EQ(t.boolean("migratedFormerPreferences"), true);
  // Of the four stored keys, the window frame and codeRoot count. The port is already set here and
  // the old marker is skipped, which leaves 2.
  EXPECT_TRUE(f.log->contains("Quillmere rename: brought over 2 of Hollowtide's preferences"));

  hollow.set("later", std::string("x"));
  f.migration().migrateDefaults();
  // The migratedFormerPreferences marker from the first run stops the second, so a key added to
  // the old store afterwards is not picked up.
  EXPECT_FALSE(f.target().stores("later")) << "a second launch copies nothing";
  EXPECT_EQ(f.traces(), std::vector<std::string>{"rename\tpreferences 2"});
}

TEST(RenameMigration, WithoutTheFormerVariablesAnIsolatedRunReadsAndWritesNothing) {
  // MigrationFixture cannot serve here, because it always sets the former root.
  testing::HomeFixture home;
  const auto env = home.env({{"VELDMARK_APP_DATA", (home.dir / "run").string()}});
  const TestHooks hooks(env);
  const Paths paths(env, hooks, "/opt/bin/quillmere");
  fs::create_directories(paths.dataHome() / "Hollowtide");
  // Bait in the place where an ordinary run would look. An isolated run that touched it would be
  // moving the user's real data.
  write_file(paths.dataHome() / "Hollowtide/veld-mark.db", "ordinary layout");
  const RenameMigration m(paths, hooks);
  EXPECT_EQ(m.moveFormerData(), std::nullopt);
  m.migrateDefaults();
  m.migrateWebStorage();
  // Not even the marker for finished preferences may be written, so the config folder must not
  // come into being.
  EXPECT_FALSE(fs::exists(home.config));
  EXPECT_FALSE(fs::exists(home.dir / "run"));
  EXPECT_TRUE(fs::exists(paths.dataHome() / "Hollowtide/veld-mark.db"));
}

// --- the ordinary layout ---

TEST(RenameMigration, OrdinaryRunsFindEarlierIdentitiesBesideOurFoldersAndCopyWebStorageOnce) {
  testing::HomeFixture home;
  const auto env = home.env();
  const TestHooks hooks(env);
  const Paths paths(env, hooks, "/opt/bin/quillmere");
  fs::create_directories(home.data / "veld++/webkit/localstorage");
  write_file(home.data / "veld++/webkit/localstorage/drafts", "draft");
  write_file(home.config / "veld++/settings.json", R"({"pageZoom": 1.5})");
  auto log = testing::LogRecorder::install();
  const RenameMigration m(paths, hooks);
  m.migrateWebStorage();
  EXPECT_EQ(read_file(paths.appSupport() / "webkit/localstorage/drafts"), "draft");
  EXPECT_TRUE(fs::exists(home.data / "veld++/webkit")) << "copied, not moved";
  EXPECT_TRUE(log->contains("Quillmere rename: copied veld++'s display settings and drafts"));
  // Changing the source between the two runs tells a skipped copy from a repeated one: a second
  // copy would bring "newer".
  write_file(home.data / "veld++/webkit/localstorage/drafts", "newer");
  m.migrateWebStorage();
  EXPECT_EQ(read_file(paths.appSupport() / "webkit/localstorage/drafts"), "draft");

  m.migrateDefaults();
  // In the ordinary layout the target store is called "settings", not the self-test name that
  // PrefsFixture uses.
  const SettingsStore target(paths.preferences(), "settings");
  EXPECT_EQ(target.number("pageZoom"), 1.5);

  fs::create_directories(home.cache / "Hollowtide");
  write_file(home.cache / "Hollowtide/index.db", "index");
  // A caches folder is enough to start a move, unlike the lone logs folder in the isolated test
  // above.
  EXPECT_EQ(m.moveFormerData(), std::nullopt);
  EXPECT_EQ(read_file(paths.caches() / "index.db"), "index");
  // No fixture destructor does this here, so the recorder has to be detached by hand.
  setSystemLog(nullptr);
}

}  // namespace
}  // namespace qm::desktop

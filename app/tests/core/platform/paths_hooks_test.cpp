// Folder paths and the test-switch gate with its trace file, over environment
// tables and real folders in a temporary home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "core/files/file_ops.h"
#include "core/platform/app_info.h"
#include "core/platform/paths.h"
#include "core/platform/test_hooks.h"
#include "support/temp_dir.h"
#include "tests/core/support/support.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using testing::HomeFixture;
using testing::Vars;

// Nothing is run from this path. It only anchors the places that are derived from the program's
// own folder.
const fs::path kExe = "/opt/qm/bin/quillmere";

// The password lookup is a callback that returns a fixed value, so these tests do not depend on
// the account they run under. The default, nullopt, stands for a lookup that finds no home.
Paths pathsOver(const EnvironmentSnapshot& env, const TestHooks& hooks,
                std::optional<std::string> passwd = std::nullopt) {
  return Paths(env, hooks, kExe, [passwd] { return passwd; });
}

// The XDG rules require absolute base folders, so an empty or relative value counts as unset. A
// "~" is not expanded, which makes "~/.config" relative as well.
TEST(Paths, OrdinaryRunsFollowTheXdgBasesAndIgnoreEmptyOrRelativeValues) {
  struct Case {
    const char* what;
    Vars vars;
    const char *support, *caches, *logs, *prefs;
  };
  const Case cases[] = {
      {"defaults",
       {{"HOME", "/h"}},
       "/h/.local/share/quillmere",
       "/h/.cache/quillmere",
       "/h/.local/state/quillmere",
       "/h/.config/quillmere"},
      {"absolute values",
       {{"HOME", "/h"},
        {"XDG_DATA_HOME", "/d"},
        {"XDG_CACHE_HOME", "/c"},
        {"XDG_STATE_HOME", "/s"},
        {"XDG_CONFIG_HOME", "/k"}},
       "/d/quillmere",
       "/c/quillmere",
       "/s/quillmere",
       "/k/quillmere"},
      {"empty and relative values are ignored",
       {{"HOME", "/h"},
        {"XDG_DATA_HOME", ""},
        {"XDG_CACHE_HOME", "rel/cache"},
        {"XDG_STATE_HOME", "./s"},
        {"XDG_CONFIG_HOME", "~/.config"}},
       "/h/.local/share/quillmere",
       "/h/.cache/quillmere",
       "/h/.local/state/quillmere",
       "/h/.config/quillmere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto env = testing::snapshot(c.vars);
    const TestHooks hooks(env);
    const Paths p = pathsOver(env, hooks);
    EXPECT_FALSE(p.isolatedRoot());
    EXPECT_EQ(p.appSupport(), c.support);
    EXPECT_EQ(p.caches(), c.caches);
    EXPECT_EQ(p.logs(), c.logs);
    EXPECT_EQ(p.preferences(), c.prefs);
    EXPECT_EQ(p.database(), fs::path(c.support) / "veld-mark.db");
    EXPECT_EQ(p.indexDatabase(), fs::path(c.caches) / "index.db");
    EXPECT_EQ(p.serverLog(), fs::path(c.logs) / "server.log");
    // The legacy folder comes from the home folder and not from XDG_CONFIG_HOME: in the second
    // case the preferences move to /k/quillmere and this path stays below /h.
    EXPECT_EQ(p.legacyDataDir(), "/h/.config/veld-mark/data");
  }
}

// Below an isolated root the folders are called support, caches and logs, without the
// application's name. The legacy folder still follows HOME.
TEST(Paths, AnIsolatedDataFolderHoldsTheThreeFoldersButNotTheLegacyOne) {
  const auto env = testing::snapshot({{"HOME", "/h"}, {"VELDMARK_APP_DATA", "/tmp/run1"}});
  const TestHooks hooks(env);
  const Paths p = pathsOver(env, hooks);
  // A fatal check, because the next line dereferences the optional.
  ASSERT_TRUE(p.isolatedRoot());
  EXPECT_EQ(*p.isolatedRoot(), "/tmp/run1");
  EXPECT_EQ(p.appSupport(), "/tmp/run1/support");
  EXPECT_EQ(p.database(), "/tmp/run1/support/veld-mark.db");
  EXPECT_EQ(p.artifacts(), "/tmp/run1/support/artifacts");
  EXPECT_EQ(p.indexDatabase(), "/tmp/run1/caches/index.db");
  EXPECT_EQ(p.serverLog(), "/tmp/run1/logs/server.log");
  EXPECT_EQ(p.legacyDataDir(), "/h/.config/veld-mark/data");
}

// What counts is whether the variable is set, not whether it holds text: an empty value still
// isolates the run, with the working folder as root. "run3/" must lose its slash, since
// std::filesystem compares "run3/" and "run3" as different paths.
TEST(Paths, AnEmptyOrRelativeDataValueIsIsolationBelowTheWorkingFolder) {
  const fs::path cwd = fs::current_path();
  for (const auto& [value, expected] : std::vector<std::pair<std::string, fs::path>>{
           {"", cwd}, {"run2", cwd / "run2"}, {"run3/", cwd / "run3"}}) {
    const auto env = testing::snapshot({{"HOME", "/h"}, {"VELDMARK_APP_DATA", value}});
    const TestHooks hooks(env);
    const Paths p = pathsOver(env, hooks);
    ASSERT_TRUE(p.isolatedRoot()) << "'" << value << "'";
    EXPECT_EQ(*p.isolatedRoot(), expected);
    EXPECT_EQ(p.appSupport(), expected / "support");
  }
}

// An empty HOME is treated like a missing one. With HOME set, the password entry is passed in as
// well, to show that the variable wins.
TEST(Paths, HomeIsANonEmptyHomeVariableElseThePasswordDatabase) {
  for (const auto& vars : std::vector<Vars>{{}, {{"HOME", ""}}}) {
    const auto env = testing::snapshot(vars);
    const TestHooks hooks(env);
    EXPECT_EQ(pathsOver(env, hooks, "/from/passwd").home(), "/from/passwd");
  }
  const auto env = testing::snapshot({{"HOME", "/from/env"}});
  const TestHooks hooks(env);
  EXPECT_EQ(pathsOver(env, hooks, "/from/passwd").home(), "/from/env");
}

// From /opt/qm/bin/quillmere the server is a neighbour in bin, while the web files are found one
// level up, below share. Both can be named by variables without an isolated run, as the second
// table has no data folder.
TEST(Paths, TheServerAndTheWebFilesLieBesideTheProgramUnlessNamed) {
  const auto plain = testing::snapshot({{"HOME", "/h"}});
  const TestHooks hooks(plain);
  const Paths p = pathsOver(plain, hooks);
  EXPECT_EQ(p.serverBinary(), "/opt/qm/bin/quillmere-server");
  EXPECT_EQ(p.webRoot(), "/opt/qm/share/quillmere/web");

  const auto named = testing::snapshot({{"HOME", "/h"},
                                        {"VELDMARK_SERVER_BINARY", "/no/such/server"},
                                        {"VELDMARK_STATIC_DIR", "relative/web"}});
  const TestHooks namedHooks(named);
  const Paths q = pathsOver(named, namedHooks);
  EXPECT_EQ(q.serverBinary(), "/no/such/server") << "used unchanged, whether or not it exists";
  // A relative name is kept as given, unlike the data folder, which is resolved against the
  // working folder.
  EXPECT_EQ(q.webRoot(), "relative/web");
}

TEST(Paths, EnsureDirectoriesMakesPrivateFoldersAndSkipsOneThatCannotBeMade) {
  HomeFixture f;
  const auto env = f.env();
  const TestHooks hooks(env);
  const Paths p = pathsOver(env, hooks);
  // A file where the caches folder belongs.
  fs::create_directories(f.cache);
  // A plain file at this path makes creating the caches folder fail. The logs folder must still be
  // made, so one failure may not end the whole call.
  qm::testing::write_file(f.cache / "quillmere", "not a folder");
  p.ensureDirectories();
  // The second call meets folders that already exist and has to leave them as they are.
  p.ensureDirectories();
  EXPECT_TRUE(fs::is_directory(p.appSupport()));
  EXPECT_TRUE(fs::is_regular_file(p.caches()));
  EXPECT_TRUE(fs::is_directory(p.logs()));
  EXPECT_EQ(testing::fileMode(p.appSupport()), 0700u);
  EXPECT_EQ(testing::fileMode(p.logs()), 0700u);
  EXPECT_EQ(testing::fileMode(f.data), 0700u) << "missing parents are private too";
  // The artifacts folder is not part of this step, though its parent now exists.
  EXPECT_FALSE(fs::exists(p.artifacts()));
}

// --- the gate ---

TEST(AppInfo, TheVersionTextLeavesOutABuildNumberTheBuildDidNotGive) {
  EXPECT_EQ(AppInfo::versionText("2.1.0", "210"), "2.1.0 (210)");
  EXPECT_EQ(AppInfo::versionText("2.0.0", "0"), "2.0.0");
  EXPECT_EQ(AppInfo::versionText("dev", ""), "dev");
}

// The data variable is the gate for the other switches. Each case sets the same start deadline of
// 30, yet without the gate the answer is the default of 90, there is no restore answer and nothing
// is traced.
TEST(TestHooks, OneTableOverTheDataVariableUnsetEmptyOrAFolder) {
  qm::testing::TempDir dir;
  struct Case {
    const char* what;
    std::optional<std::string> data;
    double deadline;
    bool traces;
    std::optional<std::string> restore;
  };
  const std::string folder = (dir / "run").string();
  const Case cases[] = {
      {"unset", std::nullopt, 90.0, false, std::nullopt},
      {"empty", std::string(), 30.0, true, "restore"},
      {"a folder", folder, 30.0, true, "restore"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The trace variable is set but empty, which is enough to turn tracing on once the run is
    // isolated.
    Vars vars{{"VELDMARK_APP_START_DEADLINE", "30"},
              {"VELDMARK_APP_TRACE", ""},
              {"VELDMARK_APP_RESTORE_ANSWER", "restore"}};
    if (c.data) vars["VELDMARK_APP_DATA"] = *c.data;
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());  // an empty value means this folder
    const TestHooks hooks(testing::snapshot(vars));
    // The working folder goes back before the trace is written. The file is still expected in the
    // temporary folder, so the root has to be resolved when the hooks are built and not at each
    // call.
    fs::current_path(cwd);
    EXPECT_EQ(hooks.isolated(), c.data.has_value());
    EXPECT_EQ(hooks.startDeadline(), c.deadline);
    // No case sets the health interval, so its default holds with and without isolation.
    EXPECT_EQ(hooks.healthInterval(), 10.0);
    EXPECT_EQ(hooks.restoreAnswer(), c.restore);
    hooks.trace("phase", "starting");
    const fs::path expected =
        c.data ? fs::path(c.data->empty() ? dir.path() : fs::path(folder)) / "supervisor-trace.log"
               : fs::path();
    EXPECT_EQ(hooks.traceFile().has_value(), c.traces);
    if (c.traces) {
      EXPECT_EQ(*hooks.traceFile(), expected);
      EXPECT_TRUE(fs::exists(expected));
    }
    // One entry in either traced case: the trace file itself when the value is empty, or the "run"
    // folder that contains it.
    EXPECT_EQ(testing::listNames(dir.path()).size(), c.traces ? 1u : 0u)
        << "without isolation no file is written anywhere";
    // The next case counts the entries again and needs an empty folder. Removing a path that is
    // not there does nothing, so both lines can run after each case.
    fs::remove_all(dir / "run");
    fs::remove(dir / "supervisor-trace.log");
  }
}

// The snapshot's get() hides the test switches, so code that reads the environment directly cannot
// react to them by accident. They are reached through TestHooks, while all() still lists them. The
// server path is no such switch and get() answers it.
TEST(TestHooks, TheSwitchesAreNotAnsweredByTheEnvironmentSnapshotItself) {
  const auto env = testing::snapshot({{"VELDMARK_APP_DATA", "/x"},
                                      {"VELDMARK_APP_PORT", "1"},
                                      {"VELDMARK_SELF_TEST", "1"},
                                      {"VELDMARK_SERVER_BINARY", "/s"}});
  EXPECT_EQ(env.get("VELDMARK_APP_PORT"), std::nullopt);
  EXPECT_EQ(env.get("VELDMARK_SELF_TEST"), std::nullopt);
  EXPECT_EQ(env.get("VELDMARK_SERVER_BINARY"), "/s");
  EXPECT_EQ(env.all().size(), 4u) << "a child process still inherits them";
  const TestHooks hooks(env);
  EXPECT_EQ(hooks.value("VELDMARK_APP_PORT"), "1");
  EXPECT_EQ(hooks.value("VELDMARK_SELF_TEST"), "1");
}

// This test changes the real environment of the process, because it is about the moment at which
// capture() copies it.
TEST(TestHooks, AValueSetAfterTheFirstReadChangesNothing) {
  qm::testing::TempDir dir;
  ::setenv("VELDMARK_APP_DATA", dir.path().c_str(), 1);
  ::setenv("VELDMARK_APP_START_DEADLINE", "30", 1);
  const TestHooks hooks(EnvironmentSnapshot::capture());
  EXPECT_EQ(hooks.startDeadline(), 30.0);
  EXPECT_EQ(hooks.traceFile(), std::nullopt);
  ::setenv("VELDMARK_APP_START_DEADLINE", "5", 1);
  ::setenv("VELDMARK_APP_TRACE", "1", 1);
  EXPECT_EQ(hooks.startDeadline(), 30.0);
  EXPECT_EQ(hooks.traceFile(), std::nullopt);
  // A fresh capture sees 5, so the 30 above came from the first copy and not from a setenv that
  // had failed.
  EXPECT_EQ(TestHooks(EnvironmentSnapshot::capture()).startDeadline(), 5.0)
      << "the environment itself did change";
  // Later tests in the same process would otherwise capture an isolated environment. The checks
  // above are not fatal ones, so this cleanup is reached even when one of them fails.
  for (const char* name :
       {"VELDMARK_APP_DATA", "VELDMARK_APP_START_DEADLINE", "VELDMARK_APP_TRACE"}) {
    ::unsetenv(name);
  }
}

// The whole text has to be a decimal number above zero. One leading plus is accepted, but not a
// second sign, a blank, a unit, a hexadecimal form or a decimal comma. "1e999" is refused because
// it is beyond the range of a double.
TEST(TestHooks, SecondsTakesOnlyAWholePositiveFiniteNumber) {
  const std::pair<const char*, std::optional<double>> cases[] = {{"30", 30.0},
                                                                 {"0.5", 0.5},
                                                                 {"1e2", 100.0},
                                                                 {"+2", 2.0},
                                                                 {".5", 0.5},
                                                                 {"0", std::nullopt},
                                                                 {"-3", std::nullopt},
                                                                 {"abc", std::nullopt},
                                                                 {" 30", std::nullopt},
                                                                 {"30 ", std::nullopt},
                                                                 {"nan", std::nullopt},
                                                                 {"inf", std::nullopt},
                                                                 {"0x10", std::nullopt},
                                                                 {"1,5", std::nullopt},
                                                                 {"", std::nullopt},
                                                                 {"+-2", std::nullopt},
                                                                 {"++2", std::nullopt},
                                                                 {"1e999", std::nullopt},
                                                                 {"30s", std::nullopt}};
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(TestHooks::parseSeconds(text), expected) << "'" << text << "'";
  }
  // A value that is set but refused gives the default of 10, not an interval of 0.
  const TestHooks hooks(
      testing::snapshot({{"VELDMARK_APP_DATA", "/x"}, {"VELDMARK_APP_HEALTH_INTERVAL", "0"}}));
  EXPECT_EQ(hooks.healthInterval(), 10.0);
}

// --- the trace file ---

struct TraceFixture {
  qm::testing::TempDir dir;
  // Neither "missing" nor "data" exists yet, so the first trace call has to make both levels.
  fs::path root = dir / "missing" / "data";
  // Members are initialised in the order they are declared, and this one reads root. Moving it
  // above root would hand it a path that is not built yet.
  TestHooks hooks{
      testing::snapshot({{"VELDMARK_APP_DATA", root.string()}, {"VELDMARK_APP_TRACE", ""}})};
  fs::path file = root / "supervisor-trace.log";
};

// Each entry keeps its newline, and a last line without one is returned as it is: "a\nb" gives
// "a\n" and "b". A record that was cut short therefore stays visible to the checks.
std::vector<std::string> lines(const fs::path& file) {
  std::ifstream in(file);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  for (std::size_t start = 0; start < all.size();) {
    const auto end = all.find('\n', start);
    out.push_back(
        all.substr(start, end == std::string::npos ? std::string::npos : end - start + 1));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// A trace file is added to, not replaced, so the third line comes from a second TestHooks object
// over the same folder.
TEST(Trace, LinesHaveTheirFormatAndFollowEarlierRunsInAFolderThatIsMadeWhenMissing) {
  TraceFixture f;
  f.hooks.trace("phase", "starting");
  f.hooks.trace("rename", "two\nlines\n");
  // A later run over the same folder.
  const TestHooks again(
      testing::snapshot({{"VELDMARK_APP_DATA", f.root.string()}, {"VELDMARK_APP_TRACE", "1"}}));
  again.trace("page", "tab\tstays");
  const auto got = lines(f.file);
  ASSERT_EQ(got.size(), 3u);
  // The time is whole seconds, a point and exactly three digits. After the second tab anything but
  // a newline may follow, which is why a tab inside the message is harmless.
  const std::regex shape("^[0-9]+\\.[0-9]{3}\t([a-z-]+)\t([^\n]*)\n$");
  // Each newline in a message becomes one space, so "two\nlines\n" is written as "two lines " with
  // a space at the end. Without that, one call would look like several records.
  const std::pair<const char*, const char*> expected[] = {
      {"phase", "starting"}, {"rename", "two lines "}, {"page", "tab\tstays"}};
  for (std::size_t i = 0; i < got.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[i], m, shape)) << got[i];
    EXPECT_EQ(m[1].str(), expected[i].first);
    // The comparison starts after the first tab, which leaves out only the time, as that changes
    // from run to run.
    EXPECT_EQ(got[i].substr(got[i].find('\t') + 1),
              std::string(expected[i].first) + "\t" + expected[i].second + "\n");
  }
  EXPECT_EQ(testing::fileMode(f.root), 0700u);
}

// A folder at the file's path makes opening the file fail. The calls must neither throw nor clear
// the folder away, and repeating them must change nothing.
TEST(Trace, AFolderInThePlaceOfTheFileMakesEveryCallASilentNoOp) {
  TraceFixture f;
  fs::create_directories(f.file);
  for (int i = 0; i < 3; ++i) f.hooks.trace("phase", "running");
  EXPECT_TRUE(fs::is_directory(f.file));
  EXPECT_TRUE(testing::listNames(f.file).empty());
}

TEST(Trace, NoDescriptorStaysOpenAfterACall) {
  TraceFixture f;
  f.hooks.trace("phase", "first");  // the folder exists from here on
  // Descriptors are noted after the first call, so whatever that call set up is already in the
  // baseline.
  const auto before = testing::openDescriptors();
  for (int i = 0; i < 20; ++i) f.hooks.trace("phase", "again");
  EXPECT_EQ(testing::openDescriptors(), before);
  // The first line and the 20 repeats. Without this check, calls that wrote nothing would also
  // leave the descriptors unchanged.
  EXPECT_EQ(lines(f.file).size(), 21u);
}

TEST(Trace, TheTimeKeepsItsPointUnderADecimalCommaLocale) {
  qm::testing::TempDir locales;
  // A German locale built from the installed sources: the machine ships no
  // compiled locale with a decimal comma.
  const auto built =
      qm::testing::run_shell("localedef -i de_DE -f UTF-8 " +
                             qm::testing::shell_quote((locales / "de_DE.UTF-8").string()));
  ::setenv("LOCPATH", locales.path().c_str(), 1);
  // setlocale returns null when the locale cannot be loaded, for instance when localedef is not
  // installed. The test is then skipped, after LOCPATH is cleared for the tests that follow.
  const char* set = std::setlocale(LC_ALL, "de_DE.UTF-8");
  if (!set) {
    ::unsetenv("LOCPATH");
    GTEST_SKIP() << "no decimal-comma locale could be built: " << built.out;
  }
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  // If this locale printed a point, the check on the trace line would pass without proving
  // anything.
  EXPECT_STREQ(probe, "1,5") << "the locale does use a comma";
  TraceFixture f;
  f.hooks.trace("phase", "idle");
  // The locale belongs to the whole process, so it is put back before the first fatal check, which
  // could leave the test early.
  std::setlocale(LC_ALL, "C");
  ::unsetenv("LOCPATH");
  const auto got = lines(f.file);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::regex_match(got[0], std::regex("^[0-9]+\\.[0-9]{3}\tphase\tidle\n$"))) << got[0];
  // The fraction .125 is exact in binary, so the three printed digits do not depend on rounding.
  EXPECT_EQ(TestHooks::traceLine(1718000000.125, "c", "m"), "1718000000.125\tc\tm\n");
}

}  // namespace
}  // namespace qm::desktop

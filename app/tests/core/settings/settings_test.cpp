// The settings store on real files (other processes writing beside it, a
// corrupt file, a link) and AppSettings over it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "core/settings/app_settings.h"
#include "core/runtime/executor.h"
#include "core/platform/paths.h"
#include "core/settings/settings_store.h"
#include "core/platform/test_hooks.h"
#include "support/temp_dir.h"
#include "tests/core/support/support.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using testing::HomeFixture;
using testing::Vars;

// Malformed text, an empty file included, makes parse throw, which fails the calling test instead
// of handing it a null value to compare.
nlohmann::json readJson(const fs::path& file) {
  return nlohmann::json::parse(qm::testing::read_file(file));
}

// Runs `body` in a forked child process and waits for it to end with status 0.
template <class F>
void inChildProcess(F body) {
  // An ASSERT macro returns from the function it stands in, which is why this helper returns void.
  // A failure here ends the helper but not the test that called it.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child must not return, or it would run the rest of the test a second time. _exit also
  // skips static destructors and the flushing of stdio buffers copied from the parent.
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // WEXITSTATUS means something only after a normal exit, so WIFEXITED is asked first; a child
  // killed by a signal fails here.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The store is opened before the second process writes, so it cannot have "fromOther" in memory.
// The later set has to merge with what is on disk at that moment: unknownKey and a, fromOther from
// the child, then b.
TEST(SettingsStore, ASetKeepsKeysItDoesNotKnowAndThoseAnotherProcessWroteMeanwhile) {
  qm::testing::TempDir dir;
  qm::testing::write_file(dir / "settings.json", R"({"unknownKey": [1, {"x": null}]})");
  SettingsStore store(dir.path(), "settings");
  store.set("a", std::int64_t{1});
  inChildProcess([&] {
    SettingsStore other(dir.path(), "settings");
    other.set("fromOther", std::string("yes"));
  });
  // The child has ended by now, so the order of writes is fixed. A store that wrote out just its
  // own copy would drop fromOther here.
  store.set("b", true);
  const auto json = readJson(store.file());
  EXPECT_EQ(json,
            nlohmann::json::parse(
                R"({"unknownKey": [1, {"x": null}], "a": 1, "fromOther": "yes", "b": true})"));
  EXPECT_EQ(store.string("fromOther"), "yes") << "the set re-read the file";
}

// The folder is missing at the start, so the store has to create it too. The inode number shows
// how a write is done: a new file renamed over the old one exists beside it for a moment, so the
// two cannot share a number, while writing in place would keep it.
TEST(SettingsStore, EveryWriteLeavesAPrivateNewFileAndNoTemporaryFile) {
  qm::testing::TempDir dir;
  SettingsStore store(dir / "fresh", "settings");
  // Zero stands for "no earlier file", so the comparison in the first round passes.
  ino_t last = 0;
  for (int i = 0; i < 5; ++i) {
    store.set("n", std::int64_t{i});
    EXPECT_EQ(testing::fileMode(store.file()), 0600u);
    const ino_t inode = testing::inodeOf(store.file());
    EXPECT_NE(inode, last) << "written beside and renamed over, never in place";
    last = inode;
    // The lock file stays between writes. The comparison is also one of order, so it relies on
    // listNames giving the names sorted.
    EXPECT_EQ(testing::listNames(dir / "fresh"),
              (std::vector<std::string>{"settings.json", "settings.json.lock"}));
  }
  EXPECT_EQ(testing::fileMode(dir / "fresh"), 0700u);
}

// The fork comes before the store is built, so each process opens its own and shares no state with
// the other except the folder. Both then run the same loop at the same time.
TEST(SettingsStore, ConcurrentWritersInTwoProcessesLoseNoKey) {
  qm::testing::TempDir dir;
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  const char* side = other == 0 ? "child" : "parent";
  SettingsStore store(dir.path(), "settings");
  // The prefix keeps the keys apart: child0 to child39 and parent0 to parent39. A set that read
  // the file and then wrote back a copy gone stale would drop a key of the other side, and the
  // count below would fall under 40 + 40.
  for (int i = 0; i < 40; ++i) store.set(std::string(side) + std::to_string(i), std::int64_t{i});
  // Leaving by _exit skips the destructors, TempDir's among them, while the parent may still be
  // writing in the folder.
  if (other == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(readJson(store.file()).size(), 80u);
}

TEST(SettingsStore, RegisteredDefaultsAnswerReadsButNeverReachTheFile) {
  qm::testing::TempDir dir;
  SettingsStore store(dir.path(), "settings");
  store.registerDefaults({{"port", std::int64_t{8788}}, {"zoom", 1.0}});
  EXPECT_EQ(store.integer("port"), 8788);
  // stores asks about the file alone, so a key that only has a default is not stored, although
  // integer has just answered 8788 for it.
  EXPECT_FALSE(store.stores("port"));
  store.set("zoom", 1.5);
  EXPECT_EQ(readJson(store.file()), nlohmann::json::parse(R"({"zoom": 1.5})"));
  EXPECT_EQ(store.number("zoom"), 1.5);
  EXPECT_EQ(store.string("port"), std::nullopt) << "a value of another type answers nothing";
}

// The contents are broken syntax, a valid array, a valid string and nothing at all. Parsing is
// therefore not enough: the top level has to be an object.
TEST(SettingsStore, AFileThatIsNotAJsonObjectIsSetAsideNotOverwritten) {
  for (const std::string content : {"{broken", "[1, 2]", "\"text\"", ""}) {
    SCOPED_TRACE(content);
    qm::testing::TempDir dir;
    qm::testing::write_file(dir / "settings.json", content);
    SettingsStore store(dir.path(), "settings");
    EXPECT_EQ(store.integer("port"), std::nullopt);
    store.set("port", std::int64_t{9000});
    EXPECT_EQ(readJson(store.file()), nlohmann::json::parse(R"({"port": 9000})"));
    const auto names = testing::listNames(dir.path());
    // In sorted order the names are settings.json, the corrupt copy and settings.json.lock, since
    // 'c' comes before 'l'. That puts the file set aside at index 1.
    ASSERT_EQ(names.size(), 3u);
    EXPECT_TRUE(names[1].starts_with("settings.json.corrupt-")) << names[1];
    EXPECT_EQ(qm::testing::read_file(dir / names[1]), content);
  }
}

// Unlike a corrupt file, one of these is not moved away. The read finds nothing, and a set has to
// leave its type, its size and the folder's listing as they were.
TEST(SettingsStore, AFileItCannotTakeReadsAsEmptyAndIsNeverWrittenOver) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"past the size bound",
       [](const fs::path& file) {
         // This is valid JSON with a port in it, so the empty read below comes from the size
         // alone: 8 * 1048576 is 8388608 bytes of padding, and the keys and braces come on top.
         qm::testing::write_file(file, R"({"port": 9001, "pad": ")" +
                                           std::string(8 * 1048576, 'x') + "\"}");
       }},
      // Opening it for reading would wait for a writer that never comes.
      {"a pipe", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qm::testing::TempDir dir;
    const fs::path file = dir / "settings.json";
    c.make(file);
    const auto before = fs::symlink_status(file);
    // A size has a meaning for regular files only, so the pipe takes 0 and is compared by type.
    const auto size = fs::is_regular_file(before) ? fs::file_size(file) : 0;
    SettingsStore store(dir.path(), "settings");
    EXPECT_EQ(store.integer("port"), std::nullopt);
    store.set("port", std::int64_t{9000});
    EXPECT_EQ(fs::symlink_status(file).type(), before.type());
    if (fs::is_regular_file(before)) {
      EXPECT_EQ(fs::file_size(file), size);
    }
    EXPECT_EQ(testing::listNames(dir.path()).size(), 2u) << "the file and its lock, nothing else";
  }
}

// The link's relative target resolves from the config folder, not from the working directory.
// Renaming a new file over the link would turn it into a plain file and leave the dotfile stale,
// so the replacement has to happen at the target.
TEST(SettingsStore, ALinkIsWrittenThroughToItsTarget) {
  qm::testing::TempDir dir;
  fs::create_directories(dir / "dotfiles");
  fs::create_directories(dir / "config");
  qm::testing::write_file(dir / "dotfiles/quillmere.json", R"({"kept": 1})");
  fs::create_symlink("../dotfiles/quillmere.json", dir / "config/settings.json");
  SettingsStore store(dir / "config", "settings");
  store.set("port", std::int64_t{9100});
  EXPECT_TRUE(fs::is_symlink(dir / "config/settings.json"));
  EXPECT_EQ(readJson(dir / "dotfiles/quillmere.json"),
            nlohmann::json::parse(R"({"kept": 1, "port": 9100})"));
}

// --- AppSettings ---

struct SettingsFixture {
  HomeFixture home;
  // Notifications wait here until runReady, so a test decides when observers are called.
  std::shared_ptr<ManualExecutor> exec = ManualExecutor::create();

  // Members are destroyed in reverse order, so settings goes before the paths and hooks it was
  // built from.
  struct Made {
    TestHooks hooks;
    Paths paths;
    std::unique_ptr<AppSettings> settings;
  };
  // Each call builds new settings over the same home folder, so a second call acts as a restart.
  // The extra variables count for that one run.
  std::unique_ptr<Made> make(const Vars& extra = {}) {
    const auto env = home.env(extra);
    std::unique_ptr<Made> m(
        new Made{TestHooks(env), Paths(env, TestHooks(env), "/opt/bin/q"), nullptr});
    m->settings = std::make_unique<AppSettings>(m->paths, m->hooks, exec);
    return m;
  }
  fs::path standardFile() const { return home.config / "quillmere/settings.json"; }
};

TEST(AppSettings, TheCodeFolderIsWorkedOutAgainUntilOneIsStored) {
  SettingsFixture f;
  EXPECT_EQ(f.make()->settings->codeRoot.get(), f.home.home.string());
  fs::create_directories(f.home.home / "Code");
  EXPECT_EQ(f.make()->settings->codeRoot.get(), (f.home.home / "Code").string());
  // The name has to be free before the link can take it.
  fs::remove(f.home.home / "Code");
  fs::create_directories(f.home.dir / "elsewhere");
  fs::create_directory_symlink(f.home.dir / "elsewhere", f.home.home / "Code");
  // The answer is the link's own path, not the folder it leads to.
  EXPECT_EQ(f.make()->settings->codeRoot.get(), (f.home.home / "Code").string())
      << "a link to a folder counts";
  EXPECT_FALSE(fs::exists(f.standardFile())) << "nothing was stored";
}

TEST(AppSettings, ValuesSurviveARestartUncheckedAndDefaultsStayOutOfTheFile) {
  SettingsFixture f;
  {
    auto m = f.make();
    EXPECT_EQ(m->settings->port.get(), 8788);
    EXPECT_EQ(m->settings->tokenizer.get(), "trigram");
    EXPECT_TRUE(m->settings->indexingEnabled.get());
    EXPECT_EQ(m->settings->pageZoom.get(), 1.0);
    // 70000 lies above the highest port, 65535, and is kept as given. The range is applied by the
    // settings model's commitPort, not at this layer.
    m->settings->port.set(70000);
    m->settings->pageZoom.set(1.25);
  }
  EXPECT_EQ(readJson(f.standardFile()),
            nlohmann::json::parse(R"({"port": 70000, "pageZoom": 1.25})"));
  // The first instance went with its scope, so these values can come only from the file.
  auto again = f.make();
  EXPECT_EQ(again->settings->port.get(), 70000);
  EXPECT_EQ(again->settings->pageZoom.get(), 1.25);
}

TEST(AppSettings, ObserversHearOfEverySetAfterTheSetterReturned) {
  SettingsFixture f;
  auto m = f.make();
  std::vector<bool> seen;
  Subscription sub =
      m->settings->showStatusItem.subscribe([&](const bool& v) { seen.push_back(v); });
  m->settings->showStatusItem.set(false);
  m->settings->showStatusItem.set(false);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(readJson(f.standardFile())["showStatusItem"], false) << "written at once";
  f.exec->runReady();
  // The first true is the value at the time of subscribing, delivered late like the rest. Each
  // delivery carries the value of its own set, and setting false twice is reported twice.
  EXPECT_EQ(seen, (std::vector<bool>{true, false, false}));
}

TEST(AppSettings, PortAndCodeFolderOverridesCountOnlyInIsolatedRuns) {
  SettingsFixture f;
  qm::testing::TempDir data;
  const std::string root = (data / "run").string();
  struct Case {
    const char* what;
    Vars vars;
    std::int64_t port;
    // A marker rather than a path: "" leaves the code folder unchecked, "=" expects an empty one,
    // and "home" expects the home folder.
    std::string codeRoot;
  };
  const Case cases[] = {
      {"isolated +8800", {{"VELDMARK_APP_DATA", root}, {"VELDMARK_APP_PORT", "+8800"}}, 8800, ""},
      {"isolated, leading space",
       {{"VELDMARK_APP_DATA", root}, {"VELDMARK_APP_PORT", " 8800"}},
       8788,
       ""},
      {"isolated, letters", {{"VELDMARK_APP_DATA", root}, {"VELDMARK_APP_PORT", "88a0"}}, 8788, ""},
      {"isolated, too large",
       {{"VELDMARK_APP_DATA", root}, {"VELDMARK_APP_PORT", "99999999999999999999"}},
       8788,
       ""},
      {"isolated, code root empty",
       {{"VELDMARK_APP_DATA", root}, {"VELDMARK_APP_CODE_ROOT", ""}},
       8788,
       "="},
      {"not isolated",
       {{"VELDMARK_APP_PORT", "8800"}, {"VELDMARK_APP_CODE_ROOT", "/x"}},
       8788,
       "home"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = f.make(c.vars);
    EXPECT_EQ(m->settings->port.get(), c.port);
    if (c.codeRoot == "=") {
      EXPECT_EQ(m->settings->codeRoot.get(), "");
    } else if (c.codeRoot == "home") {
      EXPECT_EQ(m->settings->codeRoot.get(), f.home.home.string());
    }
    EXPECT_FALSE(m->settings->defaults().stores("port")) << "an override is never stored";
  }
}

TEST(AppSettings, AnIsolatedRunUsesItsOwnStoreAndLeavesTheUsersOneAlone) {
  SettingsFixture f;
  // This puts a value in the ordinary store that the isolated run must neither read nor change.
  f.make()->settings->codeRoot.set("/users/code");
  const std::string before = qm::testing::read_file(f.standardFile());
  qm::testing::TempDir data;
  auto m = f.make({{"VELDMARK_APP_DATA", data.path().string()}});
  EXPECT_FALSE(m->settings->showStatusItem.get());
  EXPECT_EQ(m->settings->codeRoot.get(), f.home.home.string());
  EXPECT_EQ(m->settings->defaults().file(),
            f.home.config / "quillmere/org.quillmere.Quillmere.selftest.json");
  // Both keys are there although the test set nothing, so an isolated run writes them while it
  // starts.
  EXPECT_EQ(readJson(m->settings->defaults().file()),
            nlohmann::json::parse(R"({"showStatusItem": false, "legacyImportDecided": true})"));
  EXPECT_EQ(qm::testing::read_file(f.standardFile()), before);
}

// A line is cut at its first '=', so "A = b = c" gives A and "b = c". An empty value is kept,
// while an empty name or a missing '=' drops the line. Pairs stay in the order of the text.
TEST(ExtraEnvironment, LinesBecomeTrimmedPairsAndCommentsAndNamelessLinesGo) {
  const std::string text = "  # a comment\nFOO\n=x\nA = b = c\nEMPTY=\n\tBAR\t=\t two words \n";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"A", "b = c"}, {"EMPTY", ""}, {"BAR", "two words"}};
  EXPECT_EQ(parseExtraEnvironment(text), expected);
}

TEST(ExtraEnvironment, EveryKindOfLineBreakSeparatesLines) {
  const std::pair<const char*, std::string> breaks[] = {
      {"LF", "\n"}, {"CR", "\r"},        {"CRLF", "\r\n"},       {"VT", "\v"},
      {"FF", "\f"}, {"NEL", "\xC2\x85"}, {"LS", "\xE2\x80\xA8"}, {"PS", "\xE2\x80\xA9"}};
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"A", "1"}, {"B", "2"}, {"C", "3"}};
  for (const auto& [name, br] : breaks) {
    // The doubled break makes an empty line and the last one ends the text; neither adds a pair.
    EXPECT_EQ(parseExtraEnvironment("A=1" + br + "B=2" + br + br + "C=3" + br), expected) << name;
  }
}

TEST(ExtraEnvironment, APairHoldingANulIsDropped) {
  // The NULs are appended as single characters because a C string literal would end at the first
  // one. One sits in a value and one in a name. An environment entry is itself a C string, so a
  // NUL would cut it short.
  const std::string text = std::string("GOOD=1\nBAD=a") + '\0' + "b\nN" + '\0' + "X=2\nALSO=ok";
  const std::vector<std::pair<std::string, std::string>> expected = {{"GOOD", "1"}, {"ALSO", "ok"}};
  EXPECT_EQ(parseExtraEnvironment(text), expected);
}

}  // namespace
}  // namespace qm::desktop

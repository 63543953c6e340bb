// The menu bar as data, its enabling, the Go menu's refill and the commands
// behind it, headless: the real supervisor over the fake ports on the virtual
// clock, FakeWindows, a scripted user and real files for the index rebuild.
#include <gtest/gtest.h>

#include <fstream>

#include "core/data/data_lock.h"
#include "core/platform/desktop.h"
#include "core/shell/app_delegate.h"
#include "core/shell/menu_commands.h"
#include "core/shell/status_item.h"
#include "core/updates/updates.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tests/core/support/fake_ui.h"
#include "tests/core/support/fake_windows.h"
#include "tests/core/support/supervisor_fakes.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeUi;
using testing::FakeWindows;
using testing::SupervisorRig;
using Kind = ServerPhase::Kind;

// Searches depth first in menu order: an item's own title is tested before its submenu, so an
// outer item wins over a nested one of the same title. The result points into `items` itself, so
// it is good only while that vector lives and keeps its size.
const MenuItem* find(const std::vector<MenuItem>& items, const std::string& title) {
  for (const auto& item : items) {
    if (item.title == title) return &item;
    if (const auto* inner = find(item.items, title)) return inner;
  }
  return nullptr;
}

// Looks through the items below the menus; the titles of the menus themselves are not compared.
// The pointer is used after the loop is over, so this relies on bar() handing out storage that
// outlives the call.
const MenuItem* findInBar(const std::string& title) {
  for (const auto& menu : MainMenu::bar()) {
    if (const auto* item = find(menu.items, title)) return item;
  }
  return nullptr;
}

TEST(MainMenu, MenusInOrderWithTheirShortcuts) {
  std::vector<std::string> titles;
  for (const auto& menu : MainMenu::bar()) titles.push_back(menu.title);
  // The order matters to the rest of this test too: bar()[3] is taken as View and bar()[4] as Go,
  // so a menu inserted before them means changing those indexes as well.
  EXPECT_EQ(titles, (std::vector<std::string>{"Quillmere", "File", "Edit", "View", "Go", "Server",
                                              "Window", "Help"}));
  // One row for each title, with the action and the complete accelerator list it must have. An
  // empty list states that the item has no shortcut. The "app." or "win." prefix is part of the
  // action here, while MenuCommands::run() takes the names without it.
  const struct {
    std::string title;
    std::string action;
    std::vector<std::string> accels;
  } cases[] = {
      {"Quit Quillmere", "app.quit", {"<Control>q"}},
      {"Settings\u2026", "app.show-settings", {"<Control>comma"}},
      {"Copy Link to This Page", "win.copy-page-link", {"<Control><Shift>c"}},
      {"Home", "win.go-home", {"<Control><Shift>h"}},
      {"Zoom In", "win.zoom-in", {"<Control>equal", "<Control>plus"}},
      {"Quillmere Guide", "app.open-guide", {"<Control>question"}},
      {"Enter Full Screen", "win.toggle-full-screen", {"F11"}},
      {"Copy", "win.copy", {"<Control>c"}},
      {"Paste", "win.paste", {"<Control>v"}},
      {"Find Previous", "win.find-previous", {"<Control><Shift>g"}},
      {"Rebuild Search Index\u2026", "app.rebuild-search-index", {}},
  };
  // The null check is an ASSERT because the item is dereferenced right after it; a missing title
  // ends the test instead of crashing it. The accelerators are compared as a whole vector, so an
  // extra key or another order fails too: "Zoom In" must list equal before plus.
  for (const auto& c : cases) {
    const MenuItem* item = findInBar(c.title);
    ASSERT_NE(item, nullptr) << c.title;
    EXPECT_EQ(item->action, c.action) << c.title;
    EXPECT_EQ(item->accels, c.accels) << c.title;
  }
  // One "Zoom In" only, and no item of the left-out commands.
  int zoomIns = 0;
  // Each comparison adds 0 or 1. "Zoom In" has two accelerators, and this checks that they sit on
  // one item of the View menu, not on two items with one key each. Submenus are not descended
  // into.
  for (const auto& item : MainMenu::bar()[3].items) zoomIns += item.title == "Zoom In";
  EXPECT_EQ(zoomIns, 1);
  for (const char* gone : {"Services", "Hide Quillmere", "Hide Others", "Show All"}) {
    EXPECT_EQ(findInBar(gone), nullptr) << gone;
  }
  // Every accelerator belongs to one action only.
  std::map<std::string, std::string> owner;
  // A std::function, since the lambda has to call itself for submenus and so needs a name it can
  // capture. `owner` lives outside it and collects the accelerators of the entire bar, which lets
  // a clash between two different menus show up.
  std::function<void(const std::vector<MenuItem>&)> walk = [&](const auto& items) {
    for (const auto& item : items) {
      for (const auto& accel : item.accels) {
        // emplace() leaves an existing entry as it was and returns it with `fresh` false, so
        // `it->second` is then the action that claimed the key first. The same key on two items is
        // accepted as long as both carry the same action.
        const auto [it, fresh] = owner.emplace(accel, item.action);
        EXPECT_TRUE(fresh || it->second == item.action) << accel;
      }
      walk(item.items);
    }
  };
  for (const auto& menu : MainMenu::bar()) walk(menu.items);
  // repoItems() builds only the repository lines and no separator of its own, so the fixed part of
  // the Go menu has to supply it as its last item.
  EXPECT_EQ(MainMenu::bar()[4].items.back().kind, MenuItem::Kind::separator)
      << "the Go menu ends with the separator the repositories follow";
}

TEST(MainMenu, EnablingFollowsThePhaseTheUpdaterAndTheNotices) {
  // The phases are listed by hand, so a new Kind has to be added here to be covered.
  const std::vector<Kind> phases = {Kind::starting, Kind::running, Kind::external,
                                    Kind::conflict, Kind::failed,  Kind::idle};
  for (const Kind phase : phases) {
    // Reachable means that a server answers, be it the app's own child (running) or one started
    // elsewhere (external). In the other four phases there is no page to open.
    const bool reachable = phase == Kind::running || phase == Kind::external;
    // One flag drives both the updater and the notices field of the state, so they are switched on
    // and off together. This gives six phases times two, twelve states in all.
    for (const bool extras : {false, true}) {
      const MenuState state{phase, extras, extras};
      // The table is built anew for each state because its expected values depend on `reachable`
      // and `extras`. Copying the agent command, restarting and rebuilding stay enabled even with
      // no server, as they need none to be running. The empty action is the one the "No watched
      // repos yet" line carries, and it must be disabled in every state.
      const struct {
        std::string action;
        bool enabled;
      } cases[] = {{"app.go-to-repo", reachable},
                   {"app.open-agent-instructions", reachable},
                   {"app.open-home-in-browser", reachable},
                   {"app.copy-agent-command", true},
                   {"app.restart-server", true},
                   {"app.rebuild-search-index", true},
                   {"win.copy", true},
                   {"app.check-for-updates", extras},
                   {"app.open-notices", extras},
                   {"", false}};
      for (const auto& c : cases) {
        EXPECT_EQ(MainMenu::enabled(c.action, state), c.enabled)
            << c.action << " in phase " << static_cast<int>(phase) << " extras " << extras;
      }
      // The status item's lines follow the same actions.
      for (const auto& entry : StatusItemController::menu()) {
        // Entries of other kinds are passed over, as they carry no command to look up.
        if (entry.kind != StatusMenuEntry::Kind::command) continue;
        // The status item stores its actions without the "app." prefix, so it is added before
        // asking the same enabled() the menu bar uses. Opening the home page is the one command
        // there that needs a reachable server.
        const bool expected = entry.action == "open-home-in-browser" ? reachable : true;
        EXPECT_EQ(MainMenu::enabled("app." + entry.action, state), expected) << entry.title;
      }
    }
  }
}

TEST(MainMenu, RepositoryItemsCarryCtrlDigitsForTheFirstNine) {
  // An empty list still gives one line, so the menu has something to show below its separator.
  // Having no action is what keeps that line grey: even with the server running, enabled() answers
  // false for the empty name.
  const auto none = MainMenu::repoItems({});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].title, "No watched repos yet");
  EXPECT_TRUE(none[0].action.empty());
  EXPECT_FALSE(MainMenu::enabled(none[0].action, MenuState{Kind::running}));

  // Twelve repositories reach past the nine digits, so both sides of the limit are tested: index 8
  // has <Control>9 and index 9 has no shortcut.
  std::vector<RepoDirectory::Repo> twelve;
  for (int i = 1; i <= 12; ++i) {
    twelve.push_back({"repo-" + std::to_string(i), "Repo " + std::to_string(i)});
  }
  const auto items = MainMenu::repoItems(twelve);
  ASSERT_EQ(items.size(), 12u);
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The name is what the user reads and the slug is what the command receives. All items share
    // one action, so the target alone tells them apart.
    EXPECT_EQ(items[i].title, twelve[i].name);
    EXPECT_EQ(items[i].action, "app.go-to-repo");
    EXPECT_EQ(items[i].target, twelve[i].slug);
    // The index counts from 0 and the keys from 1: index 0 gets <Control>1.
    if (i < 9) {
      EXPECT_EQ(items[i].accels, std::vector<std::string>{"<Control>" + std::to_string(i + 1)});
    } else {
      EXPECT_TRUE(items[i].accels.empty()) << i;
    }
  }
}

// Wires MenuCommands to the supervisor, the windows and the user interface, nearly all of it by
// raw pointer into this struct. The callbacks capture `this`, so a rig must stay where it was
// built and must not be copied or moved.
struct CommandRig {
  // `withUpdates`: the update checker over the file reader, its key set.
  explicit CommandRig(const testing::Vars& vars = {}, bool withUpdates = false)
      : sup(vars), desktop(sup.hooks), reader(sup.exec) {
    // The updater is built before the commands, because the callbacks that reach it are set only
    // if it exists by then. Building it does not give it a controller yet; that takes start().
    if (withUpdates) {
      Updates::Setup u;
      u.executor = sup.exec;
      u.hooks = &sup.hooks;
      u.store = &sup.settings->defaults();
      u.reader = &reader;
      u.ui = &ui;
      u.key = "key";
      u.build = "200";
      updates = std::make_unique<Updates>(std::move(u));
    }
    AppDelegate::Setup d;
    d.server = sup.controller.get();
    d.settings = sup.settings.get();
    d.windows = &windows;
    d.isolated = true;
    delegate = std::make_unique<AppDelegate>(std::move(d));
    MenuCommands::Setup c;
    c.executor = sup.exec;
    c.delegate = delegate.get();
    c.server = sup.controller.get();
    c.windows = &windows;
    c.paths = &sup.paths;
    c.desktop = &desktop;
    c.ui = &ui;
    // Counts the requests instead of fetching anything, so a test can tell how often the menu
    // asked for fresh data.
    c.refreshRepos = [this] { ++refreshes; };
    // Read at each call, so a test may change `repos` after the rig is built and the next menu
    // opening sees it.
    c.repos = [this] { return repos; };
    // Only the path is set here. The file does not exist until a test writes it, and the notices
    // command depends on that.
    c.notices = sup.home.dir / "notices.txt";
    // Without an updater both callbacks stay empty, and the update command must then count as
    // disabled.
    if (updates) {
      c.checkForUpdates = [this] { updates->checkForUpdates(); };
      c.hasUpdater = [this] { return updates->hasController(); };
    }
    commands = std::make_unique<MenuCommands>(std::move(c));
  }
  // The index database and its companions, each with some bytes.
  std::vector<fs::path> indexFiles(const std::vector<std::string>& suffixes) {
    fs::create_directories(sup.paths.caches());
    std::vector<fs::path> files;
    for (const auto& s : suffixes) {
      // `+=` joins the suffix to the file name, giving "index.db-wal" beside "index.db"; `/=`
      // would name a file inside a folder instead. The empty suffix stands for the database
      // itself.
      fs::path f = sup.paths.indexDatabase();
      f += s;
      // The stream is a temporary, so it is closed at the end of the statement and the bytes are
      // in the file before any command looks for it.
      std::ofstream(f) << "index";
      files.push_back(f);
    }
    return files;
  }
  // Looks for all four names, whatever indexFiles() created, so it also catches a companion file
  // that appeared later.
  bool anyIndexFile() const {
    for (const char* s : {"", "-wal", "-shm", "-journal"}) {
      fs::path f = sup.paths.indexDatabase();
      f += s;
      if (fs::exists(f)) return true;
    }
    return false;
  }

  // The order of these members is part of the design: `sup` comes first because the constructor
  // passes its parts to the others, and `commands` comes after everything it points to, so that it
  // is destroyed before them.
  SupervisorRig sup;
  FakeWindows windows;
  RecordingDesktop desktop;
  FakeUi ui;
  FileFeedReader reader;
  std::unique_ptr<Updates> updates;
  std::unique_ptr<AppDelegate> delegate;
  std::unique_ptr<MenuCommands> commands;
  std::vector<RepoDirectory::Repo> repos;
  int refreshes = 0;
};

TEST(MenuCommands, GoMenuRefreshesAtEachOpeningAndChoosingARepoOpensItsPage) {
  CommandRig rig;
  // goMenuOpening() returns the items for the list known at that moment and asks for a refresh on
  // the way. The fresh list can therefore show only at a later opening.
  EXPECT_EQ(rig.commands->goMenuOpening(), MainMenu::repoItems({}));
  rig.repos = {{"alpha", "Alpha"}, {"beta", "Beta"}};
  EXPECT_EQ(rig.commands->goMenuOpening(), MainMenu::repoItems(rig.repos));
  EXPECT_EQ(rig.commands->goMenuOpening().size(), 2u) << "a new list each time, never added to";
  // Three openings so far, counting the one inside the size check above, and one refresh for each.
  EXPECT_EQ(rig.refreshes, 3);

  // No window: the repository's page opens in a new one, and the app comes forward.
  ASSERT_TRUE(rig.commands->run("go-to-repo", "beta"));
  // urls() has one inner list for each window, holding its tabs. The server was not started here:
  // run() acts without asking enabled(), and the address uses the default port.
  EXPECT_EQ(rig.windows.urls(),
            (std::vector<std::vector<std::string>>{{"http://localhost:8788/beta"}}));
  EXPECT_EQ(rig.windows.log.back(), "activate");
  // With a window, the front one moves there.
  rig.commands->run("go-to-repo", "alpha");
  EXPECT_EQ(rig.windows.urls(),
            (std::vector<std::vector<std::string>>{{"http://localhost:8788/alpha"}}));
}

TEST(MenuCommands, AgentCommandUsesTheCurrentPortAndPagesOpenAsNewTabs) {
  // The override moves the server from its default 8788 to 9000, so a command that had the default
  // built in would fail here.
  CommandRig rig(testing::Vars{{"VELDMARK_APP_PORT", "9000"}});
  rig.sup.startRunning();
  rig.commands->copyAgentCommand();
  EXPECT_EQ(rig.ui.copied,
            std::vector<std::string>{"curl -fsS http://localhost:9000/api/docs/agents"});

  // Without a window the guide opens in a new one; with one, as its new tab.
  rig.commands->run("open-guide");
  rig.delegate->openBrowser(std::nullopt);
  rig.commands->run("open-guide");
  rig.commands->run("open-agent-instructions");
  // The front window is listed first. The first guide call made the window with only /help.
  // openBrowser() then put a new one with the home page in front, and the next two commands added
  // their tabs to that one.
  EXPECT_EQ(rig.windows.urls(), (std::vector<std::vector<std::string>>{
                                    {"http://localhost:9000", "http://localhost:9000/help",
                                     "http://localhost:9000/api/docs/agents"},
                                    {"http://localhost:9000/help"}}));

  rig.commands->run("open-home-in-browser");
  rig.commands->run("show-server-log");
  rig.commands->run("open-data-folder");
  rig.commands->run("open-notices");  // no file: nothing
  std::ofstream(rig.sup.home.dir / "notices.txt") << "notices";
  // The file was written after the rig was built, so enabled() must look for it when asked and not
  // remember an earlier answer.
  EXPECT_TRUE(rig.commands->enabled("app.open-notices"));
  rig.commands->run("open-notices");
  // Five commands ran but four calls are expected: the first open-notices found no file and left
  // no trace. The data folder is shown by revealing the database in it, not by opening the folder.
  EXPECT_EQ(rig.desktop.calls(),
            (std::vector<std::string>{"open-url http://localhost:9000",
                                      "open-file " + rig.sup.paths.serverLog().string(),
                                      "reveal-file " + rig.sup.paths.database().string(),
                                      "open-file " + (rig.sup.home.dir / "notices.txt").string()}));
  // This rig has no updater, so the command stays off although the server is running.
  EXPECT_FALSE(rig.commands->enabled("app.check-for-updates"));
}

TEST(MenuCommands, CheckForUpdatesIsEnabledExactlyWhileTheCheckerHasAController) {
  qm::testing::TempDir dir;
  const fs::path feed = dir / "update.json";
  // Build 210 is above the "200" the rig gives as its own, so the checker has an update to report.
  std::ofstream(feed) << R"({"version":"2.1.0","build":"210"})";
  CommandRig rig({{"VELDMARK_APP_FEED_URL", "file://" + feed.string()}}, true);
  EXPECT_FALSE(rig.commands->enabled("app.check-for-updates"));
  rig.commands->run("check-for-updates");
  // Draining the executor matters: a check that had been started by mistake would show its alert
  // or trace only once its queued work has run.
  rig.sup.run();
  EXPECT_TRUE(rig.ui.shown.empty()) << "no controller, no check";
  EXPECT_TRUE(rig.sup.traceOf("update").empty());

  // From here on there is a controller, and the command is enabled before the executor has run at
  // all.
  rig.updates->start();
  EXPECT_TRUE(rig.commands->enabled("app.check-for-updates"));
  rig.sup.run();
  // This check came from start() alone; the command is chosen only afterwards. The exact
  // comparison also shows that start() led to one check, not two.
  EXPECT_EQ(rig.sup.traceOf("update"), std::vector<std::string>{"found 2.1.0 build 210"});
  rig.commands->run("check-for-updates");
  rig.sup.run();
  EXPECT_EQ(rig.ui.messages(), std::vector<std::string>{"Quillmere 2.1.0 is available."});
}

TEST(MenuCommands, AboutSettingsReportAndTheSkillAlert) {
  CommandRig rig;
  rig.commands->run("show-about");
  rig.commands->run("show-settings");
  rig.commands->run("show-report-problem");
  // Opens a window between the two reports, which is what turns the second one into a report with
  // page.
  rig.delegate->openBrowser(std::nullopt);
  rig.commands->run("show-report-problem");
  EXPECT_EQ(rig.ui.log, (std::vector<std::string>{
                            "about Includes open-source software: Help \u2192 Third-Party Notices.",
                            "settings", "report", "report with page"}));
  rig.commands->run("install-agent-skill");
  // An ASSERT, since the next line reads the first alert and would go out of bounds if there were
  // none.
  ASSERT_EQ(rig.ui.shown.size(), 1u);
  EXPECT_EQ(rig.ui.shown[0].alert, (Alert{"The skill could not be installed",
                                          "The skill is missing from the app bundle.",
                                          {},
                                          true}));
}

TEST(MenuCommands, RebuildCancelledChangesNothing) {
  CommandRig rig;
  rig.sup.startRunning();
  const auto files = rig.indexFiles({"", "-wal"});
  // Answers are indexes into the alert's buttons, {"Rebuild", "Cancel"}, so 1 is Cancel. The
  // answer has to be queued before the command asks.
  rig.ui.answers = {1};
  rig.commands->rebuildSearchIndex();
  rig.sup.run();
  EXPECT_EQ(rig.ui.messages(), std::vector<std::string>{"Rebuild the search index?"});
  EXPECT_EQ(rig.ui.shown[0].alert.buttons, (std::vector<std::string>{"Rebuild", "Cancel"}));
  EXPECT_EQ(rig.sup.phase().kind, Kind::running);
  // Looking at the phase alone would not be enough: a server that was stopped and started again
  // would be running too. No signal sent to the child shows it was left alone.
  EXPECT_TRUE(rig.sup.launcher->last().signals.empty());
  for (const auto& f : files) EXPECT_TRUE(fs::exists(f)) << f;
}

TEST(MenuCommands, RebuildStopsDeletesTheIndexFilesAndStartsAgain) {
  CommandRig rig;
  rig.sup.startRunning();
  // One companion is missing on purpose: its absence must not count as a failed deletion, or the
  // failure alert would appear.
  rig.indexFiles({"", "-wal", "-journal"});  // no "-shm": skipped
  rig.ui.answers = {0};
  rig.commands->rebuildSearchIndex();
  rig.sup.run();
  // The first launch is the server that had to stop; the last one is its successor. Exactly one
  // SIGTERM means that it ended when asked and no harder signal was needed.
  EXPECT_EQ(rig.sup.launcher->launches.front().child->signals, std::vector<int>{SIGTERM});
  EXPECT_FALSE(rig.anyIndexFile());
  ASSERT_EQ(rig.sup.launcher->launches.size(), 2u) << "started again";
  EXPECT_EQ(rig.sup.phase().kind, Kind::running);
  // The question is the only alert, so the rebuild finished without reporting a failure.
  EXPECT_EQ(rig.ui.messages(), std::vector<std::string>{"Rebuild the search index?"});
}

TEST(MenuCommands, RebuildChosenDuringTheLoginShellWaitStillStartsTheServer) {
  CommandRig rig;
  // Holds the login shell's answer back, so that start() waits in the starting phase with no child
  // launched yet. The two ASSERTs below confirm that the test really reached that point.
  rig.sup.loginShell.immediate = false;
  rig.sup.answerWhileChildRuns();
  rig.sup.controller->start();
  rig.sup.run();
  ASSERT_EQ(rig.sup.loginShell.pending.size(), 1u);
  ASSERT_EQ(rig.sup.phase().kind, Kind::starting);
  rig.indexFiles({""});
  rig.ui.answers = {0};
  rig.commands->rebuildSearchIndex();
  rig.sup.run();
  // There is no server process to stop, yet the rebuild must come to its end and delete the files
  // while the shell is still being waited for.
  EXPECT_FALSE(rig.commands->rebuilding());
  EXPECT_FALSE(rig.anyIndexFile());
  rig.sup.loginShell.completeAll();
  rig.sup.run();
  // Exactly one launch: the rebuild neither dropped the start that was under way nor added a
  // second one to it.
  ASSERT_EQ(rig.sup.launcher->launches.size(), 1u);
  EXPECT_EQ(rig.sup.phase().kind, Kind::running);
}

TEST(MenuCommands, RebuildLeavesTheIndexAloneWhileAnotherServerHoldsTheData) {
  CommandRig rig;
  rig.sup.startRunning();
  const auto files = rig.indexFiles({""});
  fs::create_directories(rig.sup.paths.appSupport());
  // The lock is held by this variable until the test ends, so it is in place for the whole
  // rebuild. It plays a server that the app did not start and cannot stop.
  const DataLock other = DataLock::tryTake(DataLock::fileFor(rig.sup.paths.database()));
  ASSERT_TRUE(other.taken());
  rig.ui.answers = {0};
  rig.commands->rebuildSearchIndex();
  rig.sup.run();
  EXPECT_TRUE(fs::exists(files[0]));
  // The first alert is the question and the second tells of the failure, hence index 1 below.
  ASSERT_EQ(rig.ui.shown.size(), 2u);
  EXPECT_EQ(rig.ui.shown[1].alert.message, "The search index was not rebuilt");
  // The text is built from the same failure and context the controller uses, so a change of
  // wording does not break this test.
  EXPECT_EQ(rig.ui.shown[1].alert.informative,
            ServerFailure::dataInUse().message(rig.sup.controller->failureContext()));
  EXPECT_EQ(rig.sup.launcher->launches.size(), 2u) << "the server is started again all the same";
}

}  // namespace
}  // namespace qm::desktop

// The app delegate headless: the launch order, the phase and status-item
// subscriptions, quitting, the saved tabs, app URLs and window placement. The
// supervisor is the real one over the fake ports on the virtual clock; the
// windows are FakeWindows; settings are a real settings file.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "core/shell/app_delegate.h"
#include "core/shell/open_tabs.h"
#include "support/wait.h"
#include "tests/core/support/fake_windows.h"
#include "tests/core/support/supervisor_fakes.h"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using testing::FakeWindows;
using testing::SupervisorRig;
using Groups = std::vector<std::vector<std::string>>;

const std::string kHome = "http://localhost:8788";

// Records the status item's views: made, summaries, removed.
struct StatusViews {
  struct View final : StatusItemView {
    View(StatusViews& o, int n) : owner(o), number(n) {}
    // The destructor does the logging, so "removed 1" shows that the controller really let go of
    // the view and did not merely hide it.
    ~View() override { owner.log.push_back("removed " + std::to_string(number)); }
    void setSummary(const std::string& text) override { owner.summaries.push_back(text); }
    StatusViews& owner;
    int number;
  };
  // The returned function keeps a pointer to this object, and so do the views it makes. The object
  // must therefore stay where it is and outlive them.
  StatusItemController::MakeView maker() {
    return [this](const std::vector<StatusMenuEntry>& entries) {
      menu = entries;
      log.push_back("made " + std::to_string(++made));
      return std::make_unique<View>(*this, made);
    };
  }
  int made = 0;
  std::vector<std::string> log;
  std::vector<std::string> summaries;
  std::vector<StatusMenuEntry> menu;
};

struct ShellRig {
  explicit ShellRig(bool isolated = true) {
    AppDelegate::Setup s;
    s.server = sup.controller.get();
    s.settings = sup.settings.get();
    s.windows = &windows;
    s.isolated = isolated;
    s.makeStatusView = status.maker();
    // The steps write into the log of the fake windows, so one list shows the order of steps and
    // window work together. The name is captured by value because the returned function outlives
    // this call.
    auto record = [this](std::string name) {
      return [this, name] { windows.log.push_back(name); };
    };
    s.steps.buildMenu = record("menu");
    s.steps.ensureDirectories = record("directories");
    s.steps.startDriver = record("driver");
    s.steps.warmUpLoginShell = record("shell");
    s.steps.runLegacyImport = record("legacy import");
    // Besides logging, this step starts the real supervisor; the phases that the tests wait for
    // come from here.
    s.steps.startServer = [this] {
      windows.log.push_back("server");
      sup.controller->start();
    };
    // Counted rather than logged, since these calls follow the server's phase and would otherwise
    // mix with the launch order.
    s.steps.refreshRepos = [this] { ++refreshes; };
    s.steps.offerRestore = [this] { ++restoreOffers; };
    s.steps.startUpdates = record("updates");
    s.steps.runSelfTest = record("self-test");
    s.steps.runReportScript = record("report script");
    s.steps.quitNow = [this] { ++quits; };
    s.steps.openExternally = [this](const std::string& url) { external.push_back(url); };
    s.steps.trace = [this](std::string_view c, std::string_view m) {
      traced.push_back(std::string(c) + " " + std::string(m));
    };
    delegate = std::make_unique<AppDelegate>(std::move(s));
  }
  // The two calls come in the order of a real launch. The run afterwards delivers what was queued
  // on the loop, such as the setting of the status item; a test that needs the state in between
  // makes the calls itself.
  void launch(bool loginItem = false) {
    delegate->willFinishLaunching(loginItem);
    delegate->didFinishLaunching();
    sup.run();
  }
  SettingsStore& store() { return sup.settings->defaults(); }
  // Stores the JSON text as it is, without going through the writer of open tabs, so values of the
  // wrong shape can be stored too.
  void saveTabs(const nlohmann::json& value) { store().setJson(kOpenTabsKey, value.dump()); }
  Groups saved() { return readOpenTabs(store()); }
  // The raw text tells an empty list, "[]", from nothing stored.
  std::optional<std::string> savedJson() { return store().storedJson(kOpenTabsKey); }

  SupervisorRig sup;
  FakeWindows windows;
  StatusViews status;
  int refreshes = 0;
  int restoreOffers = 0;
  int quits = 0;
  std::vector<std::string> external;
  std::vector<std::string> traced;
  // Declared last and so destroyed first, while the supervisor, windows and status views that it
  // points to still exist.
  std::unique_ptr<AppDelegate> delegate;
};

// Drops the fake windows' notes on placing and showing, and keeps the "make" entries, so that the
// place of window creation among the steps remains visible.
std::vector<std::string> stepsOnly(const std::vector<std::string>& log) {
  std::vector<std::string> out;
  for (const auto& l : log) {
    if (l == "alone" || l == "tab" || l == "present" || l == "activate") continue;
    out.push_back(l);
  }
  return out;
}

TEST(AppDelegate, LaunchRunsItsStepsInOrderAndRestoresOneHomeWindow) {
  ShellRig rig;
  rig.sup.settings->showStatusItem.set(true);  // isolated runs start with it off
  rig.delegate->willFinishLaunching(false);
  // The first of the two launch calls builds the menu and nothing else; the remaining steps wait
  // for the second.
  EXPECT_EQ(rig.windows.log, std::vector<std::string>{"menu"});
  rig.delegate->didFinishLaunching();
  EXPECT_EQ(
      stepsOnly(rig.windows.log),
      (std::vector<std::string>{"menu", "directories", "driver", "shell", "legacy import", "server",
                                "make " + kHome, "updates", "self-test", "report script"}));
  EXPECT_EQ(rig.status.made, 0) << "the setting arrives on the loop, after the call";
  rig.sup.run();
  EXPECT_EQ(rig.status.log, std::vector<std::string>{"made 1"});
  EXPECT_EQ(rig.saved(), (Groups{{kHome}})) << "one save follows the restore";
}

TEST(AppDelegate, ALoginItemLaunchSkipsImportAndWindowButStartsServerAndStatusItem) {
  ShellRig rig;
  rig.sup.settings->showStatusItem.set(true);
  rig.launch(true);
  EXPECT_EQ(stepsOnly(rig.windows.log),
            (std::vector<std::string>{"menu", "directories", "driver", "shell", "server", "updates",
                                      "self-test", "report script"}));
  EXPECT_TRUE(rig.delegate->browsers().empty());
  EXPECT_EQ(rig.status.log, std::vector<std::string>{"made 1"});
  EXPECT_EQ(rig.sup.launcher->launches.size(), 1u) << "the server starts all the same";
}

TEST(AppDelegate, UrlsHandedOverAtLaunchOpenFirstAndNothingIsRestored) {
  ShellRig rig;
  rig.saveTabs({{kHome + "/a", kHome + "/b"}});
  rig.delegate->willFinishLaunching(false);
  // The URL arrives between the two launch calls, so it has to be held until the second. Its host
  // part becomes the first piece of the path: workstreams turns into /workstreams, and the query
  // is kept.
  rig.delegate->open({"quillmere://workstreams?project=inbox"});
  rig.delegate->didFinishLaunching();
  rig.sup.run();
  ASSERT_EQ(rig.delegate->browsers().size(), 1u);
  EXPECT_EQ(rig.windows.urls(), (Groups{{kHome + "/workstreams?project=inbox"}}));
}

TEST(AppDelegate, RunningAndExternalRefreshTheRepositoriesAndDamagedDataOffersARestore) {
  ShellRig rig;
  rig.launch();
  EXPECT_EQ(rig.refreshes, 0) << "idle and starting do not refresh";
  // From here the probes get an answer while the child process lives. Advancing the virtual clock
  // by a second lets the supervisor probe and reach running.
  rig.sup.answerWhileChildRuns();
  rig.sup.advance(1s);
  ASSERT_EQ(rig.sup.phase().kind, ServerPhase::Kind::running);
  EXPECT_GE(rig.refreshes, 1);
  // The number of refreshes while running is not fixed here, so the count is remembered and the
  // failure is checked against it.
  const int afterRunning = rig.refreshes;
  // Exit code 6 is what the supervisor turns into the damaged-data failure, the one that leads to
  // the offer of a restore.
  rig.sup.launcher->last().exit(6);
  rig.sup.run();
  ASSERT_EQ(rig.sup.phase(), ServerPhase::failed(ServerFailure::damagedData()));
  EXPECT_EQ(rig.refreshes, afterRunning) << "failed does not refresh";
  EXPECT_EQ(rig.restoreOffers, 1);

  // Conflict does not refresh; the adopted server of ours does.
  ShellRig other;
  // Queued before the launch, so a server already answers when the supervisor first looks. That
  // gives a conflict until adoptExternal accepts the server.
  other.sup.prober->queued = {testing::healthy({{"repos", 3}})};
  other.launch();
  other.sup.run();
  ASSERT_EQ(other.sup.phase().kind, ServerPhase::Kind::conflict);
  EXPECT_EQ(other.refreshes, 0);
  other.sup.controller->adoptExternal();
  other.sup.run();
  EXPECT_EQ(other.refreshes, 1);
  EXPECT_EQ(other.restoreOffers, 0);
}

TEST(AppDelegate, TheFirstQuitSavesAndStopsTheServerASecondQuitsAtOnce) {
  ShellRig rig;
  rig.launch();
  rig.sup.answerWhileChildRuns();
  rig.sup.advance(1s);
  auto& child = rig.sup.launcher->last();
  rig.delegate->openBrowser(kHome + "/second");
  rig.saveTabs(nlohmann::json::array());  // to see the quit write

  rig.delegate->quit();
  // The flag is set within the call, although the process has not quit yet.
  EXPECT_TRUE(rig.delegate->terminating());
  // The front group is saved first: /second was opened last, so it comes before the home window.
  EXPECT_EQ(rig.saved(), (Groups{{kHome + "/second"}, {kHome}}));
  EXPECT_EQ(child.signals, std::vector<int>{SIGTERM});
  EXPECT_EQ(rig.quits, 0) << "the stop's completion quits";
  // The stop does not finish within quit(), so the loop is run repeatedly until its completion has
  // come through.
  ASSERT_TRUE(qm::testing::eventually([&] {
    rig.sup.run();
    return rig.quits == 1;
  }));

  // Closing windows now leaves the saved tabs as they were at the request.
  rig.windows.closeGroup(rig.delegate->browsers().back(), *rig.delegate);
  EXPECT_EQ(rig.saved(), (Groups{{kHome + "/second"}, {kHome}}));
  EXPECT_EQ(rig.delegate->browsers().size(), 1u);

  // A second request, while the first still waits, quits at once.
  ShellRig slow;
  // The loop is not run between the two requests, so the completion of the first stop cannot be
  // what raises the count.
  slow.launch();
  slow.delegate->quit();
  EXPECT_EQ(slow.quits, 0);
  slow.delegate->quit();
  EXPECT_EQ(slow.quits, 1);
}

TEST(AppDelegate, TheLastWindowClosedQuitsOnlyWithoutKeepRunningInBackground) {
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    ShellRig rig;
    rig.sup.settings->keepRunningInBackground.set(keep);
    rig.launch();
    rig.sup.answerWhileChildRuns();
    rig.sup.advance(1s);
    ASSERT_EQ(rig.delegate->browsers().size(), 1u);
    rig.windows.closeGroup(rig.delegate->browsers().front(), *rig.delegate);
    EXPECT_TRUE(rig.delegate->browsers().empty());
    // The raw text is checked because a list that was never written would also read back as no
    // groups.
    EXPECT_EQ(rig.savedJson(), "[]") << "closing all writes an empty list";
    EXPECT_EQ(rig.delegate->terminating(), !keep);
    // The stop signal goes out within the close itself when the app is not kept running; otherwise
    // the server is left alone.
    EXPECT_EQ(rig.sup.launcher->last().signals,
              keep ? std::vector<int>{} : std::vector<int>{SIGTERM});
    if (!keep) {
      EXPECT_TRUE(qm::testing::eventually([&] {
        rig.sup.run();
        return rig.quits == 1;
      }));
      continue;
    }
    // Launched again: no visible window, so one opens at the home page.
    rig.delegate->reopen();
    // The list saved by the close is empty, so the window comes from the home page and not from a
    // restore.
    EXPECT_EQ(rig.windows.urls(), (Groups{{kHome}}));
    // With a visible window, it is brought forward instead.
    rig.windows.log.clear();
    rig.delegate->reopen();
    EXPECT_EQ(rig.windows.log, std::vector<std::string>{"present"});
    EXPECT_EQ(rig.delegate->browsers().size(), 1u);
  }
}

TEST(AppDelegate, TwoWindowsOfTwoTabsComeBackAliveWithTheOneBehindInFront) {
  ShellRig first;
  first.launch();
  // Given a browser as second argument, openBrowser adds a tab to that browser's window. Without
  // one it opens a new window in front.
  auto a = first.delegate->browsers().front();
  first.delegate->openBrowser(kHome + "/b", a);
  auto c = first.delegate->openBrowser(kHome + "/c");
  first.delegate->openBrowser(kHome + "/d?x=%20#y", c);
  first.delegate->saveOpenTabs();
  const Groups saved = first.saved();
  // Groups are listed from front to back, so the window of /c, opened last, comes first. The query
  // and fragment of /d?x=%20#y have to survive unchanged.
  EXPECT_EQ(saved, (Groups{{kHome + "/c", kHome + "/d?x=%20#y"}, {kHome, kHome + "/b"}}));

  ShellRig second;
  second.saveTabs(saved);
  second.launch();
  // The groups are opened in saved order, each in front of the one before. Saved as C, A they end
  // as A, C from front to back, and the save after the restore writes that new order.
  EXPECT_EQ(second.windows.urls(),
            (Groups{{kHome, kHome + "/b"}, {kHome + "/c", kHome + "/d?x=%20#y"}}))
      << "the group saved last ends in front";
  // Each window comes back with its first tab selected, whichever tab was opened last.
  for (const auto& g : second.windows.order) EXPECT_EQ(g->selected, g->tabs.front());
  EXPECT_EQ(second.saved(), (Groups{{kHome, kHome + "/b"}, {kHome + "/c", kHome + "/d?x=%20#y"}}));
  EXPECT_EQ(second.delegate->browsers().size(), 4u);
}

TEST(AppDelegate, SavedTabsThatCannotBeReadOrMappedOpenTheHomePage) {
  // A list of the wrong shape gives one home window. Inside a readable list the fallback is made
  // tab by tab: the old port, the non-URL and the outside address become three home tabs in one
  // window. An empty group opens no window, unless nothing else is left.
  const struct {
    const char* name;
    nlohmann::json saved;  // null: nothing stored
    Groups windows;
  } cases[] = {
      {"missing", nullptr, {{kHome}}},
      {"not a list", "http://localhost:8788/x", {{kHome}}},
      {"a flat list", {"http://localhost:8788/x"}, {{kHome}}},
      {"a number inside", {{"http://localhost:8788/x", 3}}, {{kHome}}},
      {"only an empty group", {nlohmann::json::array()}, {{kHome}}},
      {"empty groups left out",
       {nlohmann::json::array(), {kHome + "/x"}, nlohmann::json::array()},
       {{kHome + "/x"}}},
      {"an old port, a non-URL and an outside address",
       {{"http://localhost:8790/r/x", "not a url", "https://example.com/"}},
       {{kHome, kHome, kHome}}},
      {"app schemes",
       {{"quillmere://workstreams", "hollowtide://", "quillmere://api/repos"}},
       {{kHome + "/workstreams", kHome + "/", kHome}}},
      {"three tabs keep their order",
       {{kHome + "/1", kHome + "/2", kHome + "/3"}},
       {{kHome + "/1", kHome + "/2", kHome + "/3"}}},
      {"loopback named otherwise", {{"http://127.0.0.1:8788/r/x"}}, {{kHome + "/r/x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellRig rig;
    if (!c.saved.is_null()) rig.saveTabs(c.saved);
    rig.launch();
    EXPECT_EQ(rig.windows.urls(), c.windows);
  }
}

TEST(AppDelegate, OpenedUrlsBecomeTabsOfTheKeyGroupOrGoToTheSystemOrAreDropped) {
  ShellRig rig;
  rig.launch();
  auto home = rig.delegate->browsers().front();
  auto other = rig.delegate->openBrowser(kHome + "/other");
  // Opening /other had put its window in front. Presenting the first browser again makes its group
  // the key one, so the new tabs must not simply go to the newest window.
  rig.windows.present(home);  // the first group is key again
  rig.windows.log.clear();
  // Three fates in one call: app schemes and the server's own address become tabs, an outside web
  // address goes to the system, and an API path or a file URL is dropped with a trace line. A
  // dropped URL does not stop those after it.
  rig.delegate->open({"quillmere://r/app", "https://example.com/x?y#z", "quillmere://api/repos",
                      "file:///etc/passwd", "http://127.0.0.1:8788/r/y"});
  EXPECT_EQ(rig.windows.urls(),
            (Groups{{kHome, kHome + "/r/app", kHome + "/r/y"}, {kHome + "/other"}}))
      << "each new tab goes beside the key group's selected one";
  EXPECT_EQ(rig.external, std::vector<std::string>{"https://example.com/x?y#z"});
  EXPECT_EQ(rig.traced, (std::vector<std::string>{"open dropped quillmere://api/repos",
                                                  "open dropped file:///etc/passwd"}));
  EXPECT_EQ(rig.windows.log.back(), "activate");

  // With no browser at all, a URL opens a window.
  ShellRig empty;
  // Launched as a login item, so no browser exists when the URL arrives.
  empty.launch(true);
  // Another accepted scheme. The third slash leaves the host empty, so the path alone, /help, is
  // put after the home address.
  empty.delegate->open({"veldmark:///help"});
  EXPECT_EQ(empty.windows.urls(), (Groups{{kHome + "/help"}}));
}

TEST(AppDelegate, AStandaloneWindowTakesTheSavedFrameOrCascadesFromTheLastVisibleOne) {
  ShellRig rig(/*isolated=*/false);
  // Saved before the launch, because the first window takes its frame while it is being opened.
  saveFrame(rig.store(), Frame{100, 80, 1000, 700});
  rig.launch();
  auto first = rig.windows.group(rig.delegate->browsers().front());
  EXPECT_EQ(first->frame, (Frame{100, 80, 1000, 700}));
  EXPECT_TRUE(first->autosave);
  first->frame = Frame{200, 150, 1000, 700};  // the user moved it
  auto second = rig.windows.group(rig.delegate->openBrowser(std::nullopt));
  // The new window is set 37 to the right of and 37 beyond the last one's moved position: 200
  // becomes 237 and 150 becomes 187. The size is kept.
  EXPECT_EQ(second->frame, (Frame{237, 187, 1000, 700}));
  EXPECT_FALSE(second->autosave);
  // The next step would start at x 937 and reach 1937, past the work area, so x returns to 0. y
  // goes from 400 to 437 as usual.
  second->frame = Frame{900, 400, 1000, 700};
  auto third = rig.windows.group(rig.delegate->openBrowser(std::nullopt));
  EXPECT_EQ(third->frame, (Frame{0, 437, 1000, 700})) << "kept within the work area";
  // Now the other axis runs out: 480 plus 37 is 517, and 700 more reaches 1217, so y returns to 0
  // while x moves from 10 to 47. The two axes are handled separately.
  third->frame = Frame{10, 480, 1000, 700};
  auto fourth = rig.windows.group(rig.delegate->openBrowser(std::nullopt));
  EXPECT_EQ(fourth->frame, (Frame{47, 0, 1000, 700}));
  auto tab =
      rig.windows.group(rig.delegate->openBrowser(std::nullopt, rig.delegate->browsers()[0]));
  EXPECT_EQ(tab, first) << "a tab takes no frame of its own";

  // Isolated runs centre every window and save no frame.
  ShellRig isolated;
  isolated.launch();
  isolated.delegate->openBrowser(std::nullopt);
  for (const auto& g : isolated.windows.order) {
    // No frame is what the fake window keeps when it is centred instead of placed.
    EXPECT_EQ(g->frame, std::nullopt);
    EXPECT_FALSE(g->autosave);
  }
}

TEST(AppDelegate, NewTabsGoToTheFrontBrowserAndGoNavigatesIt) {
  ShellRig rig;
  // A login item launch leaves the delegate without a browser, which is the state the first
  // newWindowForTab needs.
  rig.launch(true);
  rig.delegate->newWindowForTab();
  ASSERT_EQ(rig.windows.urls(), (Groups{{kHome}})) << "no browser: a window";
  rig.delegate->newWindowForTab();
  EXPECT_EQ(rig.windows.urls(), (Groups{{kHome, kHome}}));
  rig.delegate->newBrowserWindow();
  EXPECT_EQ(rig.windows.order.size(), 2u);
  // A bare path is completed with the home address, and the front browser loads it in place; no
  // tab or window is added.
  rig.delegate->go("workstreams");
  // The delegate hands out the general browser type; the cast reaches the fake's list of
  // navigations.
  auto* front = static_cast<testing::FakeTab*>(rig.delegate->frontBrowser().get());
  EXPECT_EQ(front->navigations, std::vector<std::string>{kHome + "/workstreams"});
}

TEST(AppDelegate, TheStatusItemFollowsItsSettingAndItsLineFollowsThePhase) {
  ShellRig rig;
  rig.sup.settings->showStatusItem.set(false);
  rig.launch();
  EXPECT_EQ(rig.status.made, 0);
  rig.sup.settings->showStatusItem.set(true);
  // Changes of the setting arrive on the loop, so it is run after each one; the log can then show
  // the making and the removal separately.
  rig.sup.run();
  rig.sup.settings->showStatusItem.set(false);
  rig.sup.run();
  rig.sup.settings->showStatusItem.set(true);
  rig.sup.run();
  EXPECT_EQ(rig.status.log, (std::vector<std::string>{"made 1", "removed 1", "made 2"}));
  ASSERT_NE(rig.delegate->statusItem(), nullptr);
  // The second view was made without a change of phase, so the summary has to be taken from the
  // supervisor's present state, not from a later event.
  EXPECT_EQ(rig.delegate->statusItem()->summary(), rig.sup.controller->summary());
  EXPECT_EQ(rig.sup.phase().kind, ServerPhase::Kind::starting);
  rig.sup.answerWhileChildRuns();
  rig.sup.advance(1s);
  EXPECT_EQ(rig.delegate->statusItem()->summary(), "Running on localhost:8788");
  EXPECT_EQ(rig.status.summaries.back(), "Running on localhost:8788");
  // An assertion, because fixed positions are read below. The summary line is first and quit is
  // last.
  ASSERT_EQ(rig.status.menu.size(), 11u);
  EXPECT_EQ(rig.status.menu[0].kind, StatusMenuEntry::Kind::summary);
  EXPECT_EQ(rig.status.menu[2].action, "open-from-status-item");
  EXPECT_EQ(rig.status.menu.back().action, "quit");
}

TEST(AppDelegate, OwnPagesCountOnTheSupervisorsPortFromTheStartThatSetIt) {
  ShellRig rig;
  rig.launch(true);
  // The new value is stored, but the supervisor stays on 8788 until it starts again. Until then a
  // page on 8789 belongs to somebody else and goes to the system.
  rig.sup.settings->port.set(8789);
  EXPECT_EQ(rig.sup.controller->port(), 8788) << "the settings value waits for a start";
  rig.delegate->open({"http://127.0.0.1:8789/r/x"});
  EXPECT_EQ(rig.external, std::vector<std::string>{"http://127.0.0.1:8789/r/x"});
  rig.sup.controller->restart();
  rig.sup.run();
  EXPECT_EQ(rig.sup.controller->port(), 8789);
  // The same URL as before the restart, now on the supervisor's own port: it opens a window, and
  // its host is rewritten to localhost.
  rig.delegate->open({"http://127.0.0.1:8789/r/x"});
  EXPECT_EQ(rig.windows.urls(), (Groups{{"http://localhost:8789/r/x"}}));
}

}  // namespace
}  // namespace qm::desktop

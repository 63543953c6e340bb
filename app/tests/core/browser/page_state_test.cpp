// A browser tab's page state over a fake web view, on the supervisor's fakes
// and the virtual clock: when it loads, retries, gives up on a crashing page,
// follows the server to another port, and what its overlay shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/browser/overlay_model.h"
#include "core/browser/page_state.h"
#include "core/browser/page_text.h"
#include "core/browser/page_zoom.h"
#include "tests/core/support/supervisor_fakes.h"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using testing::SupervisorRig;
using Kind = ServerPhase::Kind;
using Failure = LoadFailure::Kind;

const LoadFailure kRefused{Failure::urlLoading, "g-io-error-quark", 39, {}};
const LoadFailure kCancelled{Failure::cancelled, "WebKitNetworkError", 302, {}};
const LoadFailure kPolicy{Failure::policy, "WebKitPolicyError", 102, {}};
const LoadFailure kOther{Failure::other, "WebKitNetworkError", 399, {}};

// Records what the page state asks; loads stay in progress until the test (or
// `onLoad`, posted like the engine's own reply) commits or fails them.
class FakeView final : public PageView {
 public:
  explicit FakeView(std::shared_ptr<ManualExecutor> exec) : exec_(std::move(exec)) {}
  std::optional<std::string> url() const override { return url_; }
  bool loading() const override { return loading_; }
  void load(const std::string& url) override {
    calls.push_back("load " + url);
    loads.push_back(exec_->now());
    pending_ = url;
    loading_ = true;
    if (onLoad) exec_->post([this] { onLoad(); });
  }
  void reload() override {
    calls.push_back("reload");
    loading_ = true;
  }
  void stop() override {
    calls.push_back("stop");
    if (!loading_ || ignoreStop) return;
    loading_ = false;
    if (state) state->failed(kCancelled);  // as the engine reports a stop
  }
  void runScript(const std::string& script) override { calls.push_back("script " + script); }
  void setZoom(double zoom) override { zooms.push_back(zoom); }

  // The load in progress commits its address (or `url`).
  void commit(std::optional<std::string> url = std::nullopt) {
    url_ = url ? *url : pending_;
    loading_ = false;
    state->committed();
  }
  void fail(LoadFailure failure) {
    loading_ = false;
    state->failed(failure);
  }
  void forgetURL() { url_.reset(); }
  std::vector<std::string> loadCalls() const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c.starts_with("load ")) out.push_back(c.substr(5));
    }
    return out;
  }

  PageState* state = nullptr;
  bool ignoreStop = false;  // as the engine does before a load has begun
  std::function<void()> onLoad;
  std::vector<std::string> calls;
  std::vector<SteadyTime> loads;
  std::vector<double> zooms;

 private:
  std::shared_ptr<ManualExecutor> exec_;
  std::optional<std::string> url_;
  std::string pending_;
  bool loading_ = false;
};

struct Tab {
  FakeView view;
  std::vector<bool> overlay;
  std::vector<bool> halted;
  std::vector<std::string> traced;
  std::vector<nlohmann::json> logged;
  std::unique_ptr<PageState> state;

  Tab(SupervisorRig& rig, const std::optional<std::string>& url,
      std::chrono::nanoseconds timeout = 60s)
      : view(rig.exec) {
    PageState::Setup s;
    s.executor = rig.exec;
    s.server = rig.controller.get();
    s.settings = rig.settings.get();
    s.view = &view;
    s.showOverlay = [this](bool shown) { overlay.push_back(shown); };
    s.showHalted = [this](bool h) { halted.push_back(h); };
    s.trace = [this](std::string_view c, std::string_view m) {
      traced.push_back(std::string(c) + " " + std::string(m));
    };
    s.pageLog = [this](const nlohmann::json& r) { logged.push_back(r); };
    s.pageTimeout = timeout;
    state = std::make_unique<PageState>(std::move(s), url);
    view.state = state.get();
  }
  bool overlayShown() const { return !overlay.empty() && overlay.back(); }
};

void runServer(SupervisorRig& rig) {
  rig.startRunning();
  rig.advance(1s);
  ASSERT_EQ(rig.phase().kind, Kind::running);
}

// A tab whose page is up at `url` on a running server.
void pageUp(SupervisorRig& rig, Tab& tab) {
  rig.run();
  ASSERT_TRUE(tab.view.loading());
  tab.view.commit();
  ASSERT_TRUE(tab.state->hasLoaded());
  ASSERT_FALSE(tab.overlayShown());
}

TEST(OverlayModel, EachPhaseShowsItsTextsAndButtonsInOrder) {
  const ServerFailure::Context context{"~/.local/share/quillmere", "Open the newest copy."};
  const auto health = [](std::optional<std::string> runtime) {
    ServerHealth h;
    h.ok = true;
    h.runtime = std::move(runtime);
    return h;
  };
  using A = OverlayAction;
  struct Case {
    const char* name;
    ServerPhase phase;
    std::string title;
    std::string message;  // or the progress line
    std::vector<std::pair<std::string, A>> buttons;
  };
  const std::string held =
      "Port 8790 is held by another Quillmere server \u2014 an older copy, or one started from a "
      "terminal. Quit it and try again, or use it as it is.";
  const std::vector<Case> cases = {
      {"idle", ServerPhase::idle(), "", "Starting\u2026", {}},
      {"starting", ServerPhase::starting("Checking port 8790\u2026"), "",
       "Checking port 8790\u2026", {}},
      {"running", ServerPhase::running(health("native")), "", "Loading\u2026", {}},
      {"external", ServerPhase::external(health(std::nullopt)), "", "Loading\u2026", {}},
      {"newer data", ServerPhase::failed(ServerFailure::newerData()),
       "Your data is from a newer Quillmere", ServerFailure::newerData().message(context),
       {{"Try Again", A::tryAgain}, {"Show Server Log", A::showServerLog}}},
      {"data in use", ServerPhase::failed(ServerFailure::dataInUse()),
       "Another Quillmere is using your data", ServerFailure::dataInUse().message(context),
       {{"Try Again", A::tryAgain}, {"Show Server Log", A::showServerLog}}},
      {"damaged", ServerPhase::failed(ServerFailure::damagedData()),
       "The Quillmere database is damaged", ServerFailure::damagedData().message(context),
       {{"Restore Backup\u2026", A::restoreBackup},
        {"Show in Folder", A::showInFolder},
        {"Show Server Log", A::showServerLog}}},
      {"other", ServerPhase::failed(ServerFailure::other("The server exited with status 1.")),
       "Quillmere could not start", "The server exited with status 1.",
       {{"Try Again", A::tryAgain},
        {"Show Server Log", A::showServerLog},
        {"Settings\u2026", A::settings}}},
      {"port in use", ServerPhase::conflict(std::nullopt), "Port 8790 is in use",
       "Another program is listening on localhost:8790. Quit it, or choose a different port in "
       "Settings. Agents and saved links expect 8788, so a different port means updating those "
       "too.",
       {{"Try Again", A::tryAgain}, {"Settings\u2026", A::settings}}},
      {"native", ServerPhase::conflict(health("native")), "Another Quillmere is already running",
       "Another Quillmere server is answering on port 8790. Quit it (or the app that started "
       "it) and try again, or use it as it is.",
       {{"Try Again", A::tryAgain}, {"Use It As It Is", A::useAsIs}}},
      {"container", ServerPhase::conflict(health("container")),
       "Another Quillmere is already running", held,
       {{"Try Again", A::tryAgain}, {"Use It As It Is", A::useAsIs}}},
      {"no runtime", ServerPhase::conflict(health(std::nullopt)),
       "Another Quillmere is already running", held,
       {{"Try Again", A::tryAgain}, {"Use It As It Is", A::useAsIs}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OverlayModel m = OverlayModel::of(c.phase, 8790, context);
    const bool panel = !c.title.empty();
    EXPECT_EQ(m.panel, panel);
    EXPECT_EQ(m.title, c.title);
    if (c.phase.kind == Kind::conflict) {
      EXPECT_EQ(m.title, c.phase.summary(8790)) << "one wording with the status line";
    }
    EXPECT_EQ(panel ? m.message : m.progress, c.message);
    EXPECT_EQ(m.selectable, c.phase.kind == Kind::failed) << "only failures can be copied";
    std::vector<std::pair<std::string, A>> buttons;
    for (const auto& b : m.buttons) buttons.emplace_back(b.title, b.action);
    EXPECT_EQ(buttons, c.buttons);
  }
}

TEST(OverlayModel, AHaltedTabShowsItsPanelUnlessTheServerHasOne) {
  const ServerFailure::Context context{"~/.local/share/quillmere", "Open the newest copy."};
  const OverlayModel halted = OverlayModel::halted();
  EXPECT_TRUE(halted.panel);
  EXPECT_EQ(halted.title, "This page stopped working");
  EXPECT_NE(halted.message.find("stopped reloading it"), std::string::npos) << halted.message;
  EXPECT_FALSE(halted.selectable);
  EXPECT_EQ(halted.buttons,
            (std::vector<OverlayButton>{{"Reload Page", OverlayAction::reloadPage}}));
  for (const ServerPhase& phase :
       {ServerPhase::running(ServerHealth{}), ServerPhase::starting("Starting…"),
        ServerPhase::idle()}) {
    EXPECT_EQ(OverlayModel::of(phase, 8790, context, true), halted);
    EXPECT_EQ(OverlayModel::of(phase, 8790, context, false), OverlayModel::of(phase, 8790, context));
  }
  const ServerPhase conflict = ServerPhase::conflict(std::nullopt);
  EXPECT_EQ(OverlayModel::of(conflict, 8790, context, true),
            OverlayModel::of(conflict, 8790, context));
}

TEST(OverlayModel, EachButtonRunsItsActionAndAdoptingAfterTheConflictChangesNothing) {
  std::vector<std::string> ran;
  OverlayActions actions;
  actions.restartServer = [&] { ran.push_back("restart"); };
  actions.showServerLog = [&] { ran.push_back("log"); };
  actions.showSettings = [&] { ran.push_back("settings"); };
  actions.offerRestore = [&] { ran.push_back("restore"); };
  actions.openDataFolder = [&] { ran.push_back("folder"); };
  actions.adoptExternal = [&] { ran.push_back("adopt"); };
  actions.reloadPage = [&] { ran.push_back("reload"); };
  for (const auto a : {OverlayAction::tryAgain, OverlayAction::showServerLog,
                       OverlayAction::settings, OverlayAction::restoreBackup,
                       OverlayAction::showInFolder, OverlayAction::useAsIs,
                       OverlayAction::reloadPage}) {
    actions.run(a);
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"restart", "log", "settings", "restore", "folder",
                                            "adopt", "reload"}));
  OverlayActions{}.run(OverlayAction::tryAgain);  // an unset action does nothing

  // On the supervisor: adopting while in conflict, then once the phase moved on.
  for (const bool movedOn : {false, true}) {
    SCOPED_TRACE(movedOn);
    SupervisorRig rig;
    rig.prober->queued = {testing::healthy({{"runtime", "native"}})};
    rig.controller->start();
    rig.run();
    ASSERT_EQ(rig.phase().kind, Kind::conflict);
    const OverlayModel shown = OverlayModel::of(rig.phase(), rig.controller->port(),
                                                rig.controller->failureContext());
    ASSERT_EQ(shown.buttons.at(1).action, OverlayAction::useAsIs);
    OverlayActions wired;
    wired.restartServer = [&] { rig.controller->restart(); };
    wired.adoptExternal = [&] { rig.controller->adoptExternal(); };
    if (movedOn) {
      rig.answerWhileChildRuns();
      wired.run(shown.buttons.at(0).action);
      rig.advance(2s);
      ASSERT_EQ(rig.phase().kind, Kind::running);
    }
    const ServerPhase before = rig.phase();
    wired.run(shown.buttons.at(1).action);
    rig.run();
    if (movedOn) {
      EXPECT_EQ(rig.phase(), before);
    } else {
      EXPECT_EQ(rig.phase().kind, Kind::external);
      EXPECT_EQ(rig.phase().health, before.health);
    }
  }
}

TEST(PageState, ATabLoadsOnlyOnceTheServerIsUsableAndNeverInsideTheSubscription) {
  {
    SupervisorRig rig;
    runServer(rig);
    Tab tab(rig, std::nullopt);
    EXPECT_TRUE(tab.view.calls.empty()) << "loads on the next pass, not while being made";
    rig.run();
    EXPECT_EQ(tab.view.loadCalls(), std::vector<std::string>{"http://localhost:8788"});
    EXPECT_TRUE(tab.overlayShown()) << "\"Loading\u2026\" until the commit";
    tab.view.commit();
    EXPECT_FALSE(tab.overlayShown());
    EXPECT_EQ(tab.traced, std::vector<std::string>{"page committed /"});
  }
  {
    SupervisorRig rig;
    runServer(rig);
    rig.launcher->last().exit(6);
    rig.run();
    ASSERT_EQ(rig.phase().kind, Kind::failed);
    Tab tab(rig, "http://127.0.0.1:8788/reviews");
    rig.advance(30s);
    EXPECT_TRUE(tab.view.loadCalls().empty());
    EXPECT_TRUE(tab.overlayShown());
    EXPECT_EQ(tab.state->target(), "http://localhost:8788/reviews");
  }
  {
    SupervisorRig rig;
    rig.controller->start();  // launched, not answering yet
    rig.run();
    ASSERT_EQ(rig.phase().kind, Kind::starting);
    Tab tab(rig, std::nullopt);
    rig.run();
    tab.state->navigate("http://[::1]:8788/x?a=1");
    EXPECT_TRUE(tab.view.calls.empty());
    EXPECT_EQ(tab.state->target(), "http://localhost:8788/x?a=1");
    rig.answerWhileChildRuns();
    rig.advance(1s);
    ASSERT_EQ(rig.phase().kind, Kind::running);
    EXPECT_EQ(tab.view.loadCalls(), std::vector<std::string>{"http://localhost:8788/x?a=1"});
  }
}

TEST(PageState, RetriesBackOffToFifteenSecondsAndACommitStartsAgainAtOne) {
  SupervisorRig rig;
  runServer(rig);
  Tab tab(rig, std::nullopt);
  tab.view.onLoad = [&] { tab.view.fail(kRefused); };
  rig.advance(70s);
  std::vector<double> gaps;
  for (std::size_t i = 1; i < tab.view.loads.size(); ++i) {
    gaps.push_back(std::chrono::duration<double>(tab.view.loads[i] - tab.view.loads[i - 1]).count());
  }
  EXPECT_EQ(gaps, (std::vector<double>{1, 2, 4, 8, 15, 15, 15}));
  EXPECT_EQ(tab.traced.front(), "page failed g-io-error-quark 39");
  EXPECT_TRUE(tab.overlayShown());

  // A commit: the next failure waits one second again.
  tab.view.onLoad = [&] { tab.view.commit(); };
  rig.advance(15s);
  ASSERT_TRUE(tab.state->hasLoaded());
  EXPECT_EQ(tab.state->retryDelay(), 1.0);
  tab.view.onLoad = nullptr;
  const std::size_t loads = tab.view.loads.size();
  tab.view.fail(kRefused);
  // A second failure while the retry is pending schedules none.
  tab.view.fail(kRefused);
  EXPECT_EQ(tab.state->retryDelay(), 2.0);
  rig.advance(999ms);
  EXPECT_EQ(tab.view.loads.size(), loads);
  rig.advance(1ms);
  EXPECT_EQ(tab.view.loads.size(), loads + 1);
  rig.advance(30s);
  EXPECT_EQ(tab.view.loads.size(), loads + 1) << "a retry only follows a failure";
}

TEST(PageState, OnlyFailuresThatReachThePageChangeIt) {
  struct Case {
    const char* name;
    bool pageUp;
    LoadFailure failure;
    bool handled;
  };
  const std::vector<Case> cases = {
      {"cancelled, no page", false, kCancelled, false},
      {"policy, no page", false, kPolicy, false},
      {"cancelled, page up", true, kCancelled, false},
      {"policy, page up", true, kPolicy, false},
      {"other, page up", true, kOther, false},
      {"other, no page", false, kOther, true},
      {"refused, no page", false, kRefused, true},
      {"refused, page up", true, kRefused, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SupervisorRig rig;
    runServer(rig);
    Tab tab(rig, "http://localhost:8788/a");
    if (c.pageUp) {
      pageUp(rig, tab);
    } else {
      rig.run();
    }
    const bool overlay = tab.overlayShown();
    const std::size_t traced = tab.traced.size();
    LoadFailure failure = c.failure;
    failure.failingURL = "http://127.0.0.1:8788/b?c#d";
    tab.view.fail(failure);
    EXPECT_EQ(tab.state->retryScheduled(), c.handled);
    EXPECT_EQ(tab.state->hasLoaded(), c.pageUp && !c.handled);
    EXPECT_EQ(tab.overlayShown(), c.handled || overlay);
    EXPECT_EQ(tab.traced.size(), traced + (c.handled ? 1 : 0));
    EXPECT_EQ(tab.state->target(),
              c.handled ? "http://localhost:8788/b?c#d" : "http://localhost:8788/a");
    if (c.handled) {
      EXPECT_EQ(tab.traced.back(), "page failed " + c.failure.domain + " " +
                                       std::to_string(c.failure.code));
      rig.advance(1s);
      EXPECT_EQ(tab.view.loadCalls().back(), "http://localhost:8788/b?c#d")
          << "the retry loads the page that failed";
    }
  }
  // An outside failing address leaves the target alone.
  SupervisorRig rig;
  runServer(rig);
  Tab tab(rig, "http://localhost:8788/a");
  rig.run();
  tab.view.fail({Failure::urlLoading, "g-io-error-quark", 39, "http://localhost:9/x"});
  EXPECT_EQ(tab.state->target(), "http://localhost:8788/a");
}

TEST(PageState, ALoadWithoutACommitTimesOutAsAFailureOfItsOwn) {
  SupervisorRig rig;
  runServer(rig);
  Tab tab(rig, std::nullopt, 5s);
  rig.run();
  ASSERT_EQ(tab.view.loadCalls().size(), 1u);
  rig.advance(4999ms);
  EXPECT_EQ(tab.view.calls, std::vector<std::string>{"load http://localhost:8788"});
  rig.advance(1ms);
  EXPECT_EQ(tab.view.calls.back(), "stop");
  EXPECT_EQ(tab.traced, std::vector<std::string>{"page failed g-io-error-quark 24"})
      << "the time-out, not the cancellation the stop reports";
  EXPECT_TRUE(tab.state->retryScheduled());
  rig.advance(1s);
  EXPECT_EQ(tab.view.loadCalls().size(), 2u);
  // A commit ends the time-out; so does a failure.
  tab.view.commit();
  rig.advance(30s);
  EXPECT_EQ(tab.traced.back(), "page committed /");
  tab.state->reloadPage();
  tab.view.fail(kRefused);
  rig.advance(1s);
  tab.view.commit();
  rig.advance(30s);
  EXPECT_EQ(std::count(tab.traced.begin(), tab.traced.end(), "page failed g-io-error-quark 24"), 1);

  // A load the engine ignores the stop for is replaced by the retry.
  tab.view.ignoreStop = true;
  tab.state->reloadPage();
  rig.advance(5s);
  ASSERT_TRUE(tab.view.loading());
  const std::size_t loads = tab.view.loadCalls().size();
  rig.advance(1s);
  EXPECT_EQ(tab.view.loadCalls().size(), loads + 1);
}

TEST(PageState, AnEndedWebProcessReloadsThreeTimesAMinuteThenWaitsForTheUser) {
  SupervisorRig rig;
  runServer(rig);
  Tab tab(rig, "http://localhost:8788/crash");
  pageUp(rig, tab);

  // Without an address: the overlay and a load of the target.
  tab.view.forgetURL();
  tab.state->processEnded("crashed");
  EXPECT_FALSE(tab.state->hasLoaded());
  EXPECT_TRUE(tab.overlayShown());
  EXPECT_EQ(tab.view.calls.back(), "load http://localhost:8788/crash");
  tab.view.commit();

  // With one: a reload. Two more fit the minute; the fourth end stops.
  tab.state->processEnded("crashed");
  tab.state->processEnded("crashed");
  EXPECT_EQ(std::count(tab.view.calls.begin(), tab.view.calls.end(), "reload"), 2);
  EXPECT_TRUE(tab.halted.empty());
  tab.state->processEnded("exceeded its memory limit");
  EXPECT_EQ(std::count(tab.view.calls.begin(), tab.view.calls.end(), "reload"), 2);
  EXPECT_TRUE(tab.state->halted());
  // The dead page is covered and no longer counts as loaded.
  EXPECT_EQ(tab.halted, std::vector<bool>{true});
  EXPECT_FALSE(tab.state->hasLoaded());
  EXPECT_TRUE(tab.overlayShown());
  EXPECT_FALSE(tab.state->driverState().loaded);
  EXPECT_TRUE(tab.state->driverState().overlayVisible);
  ASSERT_EQ(tab.logged.size(), 1u);
  EXPECT_EQ(tab.logged[0], (nlohmann::json{{"kind", "web process ended"},
                                            {"message", "exceeded its memory limit"},
                                            {"url", "http://localhost:8788/crash"}}));
  tab.state->processEnded("crashed");
  rig.advance(120s);
  EXPECT_EQ(std::count(tab.view.calls.begin(), tab.view.calls.end(), "reload"), 2);
  EXPECT_EQ(tab.logged.size(), 1u) << "one record while stopped";

  // Nothing brings it back by itself.
  const std::size_t loads = tab.view.loadCalls().size();
  rig.advance(60s);
  EXPECT_EQ(tab.view.loadCalls().size(), loads);
  EXPECT_TRUE(tab.state->halted());

  // "Reload Page" starts over with a fresh budget.
  tab.state->reloadPage();
  EXPECT_EQ(tab.view.calls.back(), "reload");
  EXPECT_FALSE(tab.state->halted());
  EXPECT_EQ(tab.halted, (std::vector<bool>{true, false}));
  tab.view.commit();
  EXPECT_TRUE(tab.state->hasLoaded());
  EXPECT_FALSE(tab.overlayShown());
  for (int i = 0; i < 3; ++i) tab.state->processEnded("crashed");
  EXPECT_EQ(std::count(tab.view.calls.begin(), tab.view.calls.end(), "reload"), 6);
  // Ends a minute apart never run out.
  SupervisorRig slow;
  runServer(slow);
  Tab steady(slow, std::nullopt);
  pageUp(slow, steady);
  for (int i = 0; i < 6; ++i) {
    steady.state->processEnded("crashed");
    slow.advance(30s);
  }
  EXPECT_EQ(std::count(steady.view.calls.begin(), steady.view.calls.end(), "reload"), 6);
  EXPECT_TRUE(steady.logged.empty());
}

TEST(PageState, NothingFiresIntoAClosedTab) {
  SupervisorRig rig;
  runServer(rig);
  Tab tab(rig, std::nullopt);
  rig.run();
  tab.view.fail(kRefused);
  ASSERT_TRUE(tab.state->retryScheduled());
  tab.state->close();
  const auto calls = tab.view.calls;
  rig.advance(2min);
  rig.controller->restart();
  rig.advance(5s);
  EXPECT_EQ(tab.view.calls, calls);
  rig.settings->pageZoom.set(2.0);
  rig.run();
  EXPECT_TRUE(tab.view.zooms.empty() || tab.view.zooms.back() != 2.0);
}

TEST(PageState, NavigatingWithinAPageThatIsUpMovesItsRouterWithoutALoad) {
  SupervisorRig rig;
  runServer(rig);
  Tab tab(rig, std::nullopt);
  pageUp(rig, tab);
  const auto script = [](const std::string& place) {
    return "script history.pushState(null, '', \"" + place +
           "\"); window.dispatchEvent(new PopStateEvent('popstate'));";
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://localhost:8788", script("\\/")},
      {"http://127.0.0.1:8788/x?a=1#f", script("\\/x?a=1#f")},
      {"http://localhost:8788/x?", script("\\/x?")},
      {"http://localhost:8788/a%20b/%22q%22", script("\\/a%20b\\/%22q%22")},
  };
  for (const auto& [url, expected] : cases) {
    SCOPED_TRACE(url);
    tab.state->navigate(url);
    EXPECT_EQ(tab.view.calls.back(), expected);
  }
  EXPECT_EQ(tab.view.loadCalls().size(), 1u) << "the first load only";
  // To an outside address: a load.
  tab.state->navigate("http://localhost:9999/");
  EXPECT_EQ(tab.view.calls.back(), "load http://localhost:9999/");
}

TEST(PageState, ANewServerPortTakesOwnTargetsAndPagesAlong) {
  SupervisorRig rig;
  runServer(rig);
  Tab up(rig, "http://localhost:8788/x?a=1#f");
  pageUp(rig, up);
  Tab waiting(rig, "http://localhost:8788/w");
  rig.run();
  waiting.view.fail(kRefused);
  Tab outside(rig, "http://localhost:9999/o");
  rig.run();

  rig.settings->port.set(8790);
  rig.controller->restart();
  rig.advance(3s);
  ASSERT_EQ(rig.phase().kind, Kind::running);
  ASSERT_EQ(rig.controller->port(), 8790);
  EXPECT_EQ(up.view.calls.back(), "load http://localhost:8790/x?a=1#f");
  EXPECT_TRUE(up.overlayShown());
  EXPECT_EQ(waiting.state->target(), "http://localhost:8790/w");
  EXPECT_EQ(waiting.view.calls.back(), "load http://localhost:8790/w");
  EXPECT_EQ(outside.state->target(), "http://localhost:9999/o");
  EXPECT_EQ(outside.view.loadCalls(), std::vector<std::string>{"http://localhost:9999/o"});
}

TEST(PageText, TitlesLoseOneSuffixAndSpaces) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"Diff \u00b7 Quillmere", "Diff"},
      {"A \u00b7 Quillmere \u00b7 Quillmere", "A \u00b7 Quillmere"},
      {" \t", "Quillmere"},
      {std::nullopt, "Quillmere"},
      {"\u00a0Review\u3000", "Review"},
      {"\u00b7 Quillmere", "\u00b7 Quillmere"},
      {"Line\n", "Line\n"},
      {"Diff \u00b7 Quillmere \t", "Diff"},
  };
  for (const auto& [title, expected] : cases) {
    EXPECT_EQ(clean_title(title), expected) << title.value_or("(none)");
  }
  EXPECT_FALSE(push_state_script("/relative"));
  EXPECT_EQ(rebased_page("http://127.0.0.1:8788/x?a#b", 8788, 8790), "http://localhost:8790/x?a#b");
  EXPECT_FALSE(rebased_page("http://localhost:8789/x", 8788, 8790));
}

TEST(PageState, ZoomStepsInTenthsAndEveryTabFollows) {
  EXPECT_DOUBLE_EQ(zoomedIn(1.25), 1.4);
  EXPECT_DOUBLE_EQ(zoomedOut(1.25), 1.2);
  EXPECT_DOUBLE_EQ(zoomedIn(3.0), 3.0);
  EXPECT_DOUBLE_EQ(zoomedOut(0.5), 0.5);
  SupervisorRig rig;
  Tab a(rig, std::nullopt);
  Tab b(rig, std::nullopt);
  rig.run();
  EXPECT_EQ(a.view.zooms, std::vector<double>{1.0});
  rig.settings->pageZoom.set(zoomedIn(rig.settings->pageZoom.get()));
  rig.run();
  EXPECT_EQ(a.view.zooms.back(), 1.1);
  EXPECT_EQ(b.view.zooms.back(), 1.1);
  EXPECT_EQ(b.state->driverState().zoom, 1.1);
}

TEST(PageState, DriverStateOfAViewWithoutAddress) {
  SupervisorRig rig;
  Tab tab(rig, std::nullopt);
  rig.run();
  DriverState s = tab.state->driverState();
  s.title = "Quillmere";
  const auto json = nlohmann::json::parse(s.json());
  EXPECT_EQ(json, (nlohmann::json{{"title", "Quillmere"},
                                  {"url", nullptr},
                                  {"loaded", false},
                                  {"loading", false},
                                  {"overlayVisible", true},
                                  {"isKey", false},
                                  {"firstResponder", nullptr},
                                  {"zoom", 1.0}}));
}

}  // namespace
}  // namespace qm::desktop

// Browser tabs on the real engine: the fixture front-end on a stub at the
// server's port, the supervisor's phases from its fakes, and the page state's
// retries and time-outs on the real loop. What a failed load's error really is
// (refused, reset, closed without a reply, unknown host) is measured here too.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/platform/desktop.h"
#include "core/recovery/database_recovery.h"
#include "core/shell/app_delegate.h"
#include "gtk/browser_window_controller.h"
#include "gtk/gtk_shell_ui.h"
#include "gtk/gtk_window_system.h"
#include "gtk/load_failure_class.h"
#include "gtk/status_overlay.h"
#include "gtk/webview/web_view.h"
#include "tests/core/support/sqlite_files.h"
#include "tests/core/support/supervisor_fakes.h"
#include "tests/gtk/web_rig.h"
#include "tests/support/key_press.h"
#include "tests/support/screenshot.h"
#include "tests/support/test_application.h"
#include "tests/support/x_input.h"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using testing::run_until;
using testing::StubServer;
using testing::SupervisorRig;
using testing::WebRig;
using Kind = ServerPhase::Kind;
namespace fs = std::filesystem;

// The theme's window background and its suggested-action blue.
constexpr std::uint32_t kBackground = 0xf6f5f4;
constexpr std::uint32_t kSuggested = 0x3584e4;

// A screenshot once the loop has nothing left to draw.
std::optional<testing::Screenshot> settledScreenshot(const std::string& name) {
  // The wait's result is not looked at, so a loop that stays busy still gives a picture when the
  // wait ends. Tests that need a certain picture therefore call this inside rig.until and take new
  // ones until the pixel counts fit.
  run_until([] { return !gtk_events_pending(); });
  return testing::takeScreenshot(name);
}

// A missing label reads as an empty string, so a test that compares texts fails on the comparison
// and does not hand GTK a null widget.
std::string labelText(GtkWidget* label) { return label ? gtk_label_get_text(GTK_LABEL(label)) : ""; }

// The two halves a tab needs: a real engine with a stub site, and a supervisor driven by fakes.
// The supervisor runs on an executor and a clock of its own, so its phases move only through run()
// and advance(), while pages and retries run on the real loop. Contexts and actions keep raw
// pointers into this object, so it has to outlive each tab made from it.
struct Rig {
  WebRig web;
  SupervisorRig sup;
  std::vector<std::string> actions;
  OverlayActions overlayActions;

  Rig() {
    // The supervisor's port is the stub's, so the base URL it gives the tabs leads to the stub.
    // Without this a tab opened with no address would ask a port the stub does not serve.
    sup.settings->port.set(web.site->port());
    // Five of the actions only note their name, so a test can tell from the list which button ran
    // and how often. Adopting is the exception: it goes to the real controller.
    overlayActions.restartServer = [this] { actions.push_back("restart"); };
    overlayActions.showServerLog = [this] { actions.push_back("log"); };
    overlayActions.showSettings = [this] { actions.push_back("settings"); };
    overlayActions.offerRestore = [this] { actions.push_back("restore"); };
    overlayActions.openDataFolder = [this] { actions.push_back("folder"); };
    overlayActions.adoptExternal = [this] { sup.controller->adoptExternal(); };
  }

  // The default page time-out of 60 seconds is long enough to stay out of the way of tests about
  // other things. Only the case of a silent server passes a shorter one.
  BrowserWindowController::Context context(std::chrono::nanoseconds timeout = 60s) {
    BrowserWindowController::Context c;
    c.executor = web.executor;
    c.bridge = web.bridge.get();
    c.server = sup.controller.get();
    c.settings = sup.settings.get();
    c.hooks = &sup.hooks;
    c.overlayActions = overlayActions;
    c.pageLog = [this](const nlohmann::json& r) { web.log->append(r); };
    c.pageTimeout = timeout;
    return c;
  }
  // Waits on the loop, delivering the supervisor's phases as they come.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    // The supervisor's queue is run before the condition is looked at, on each round. Without that
    // the real loop would turn but a phase change would never reach the tab, and waits for a
    // running server would end at their limit.
    return run_until(
        [&] {
          sup.run();
          return done();
        },
        limit);
  }
  void runServer() {
    // The second on the supervisor's virtual clock costs no real time. The assertion after it ends
    // only this helper, not the calling test, which goes on with the failure recorded.
    sup.startRunning();
    sup.advance(1s);
    ASSERT_EQ(sup.phase().kind, Kind::running);
  }
  // The "page" lines of the trace with their times.
  std::vector<std::pair<double, std::string>> pageLines() const {
    std::vector<std::pair<double, std::string>> out;
    std::istringstream in(qm::testing::read_file(sup.data / "supervisor-trace.log"));
    for (std::string line; std::getline(in, line);) {
      // A line is time, tab, "page", tab, message. In "12.5\tpage\tcommitted /" the first tab is
      // at 4, the five characters from 5 are "page\t", and the message starts at 10, which is tab
      // + 6. A line without a tab gives npos, and npos + 1 wraps to 0; such a line cannot hold
      // "page\t", so it is passed over too.
      const auto tab = line.find('\t');
      if (line.compare(tab + 1, 5, "page\t") != 0) continue;
      out.emplace_back(std::stod(line.substr(0, tab)), line.substr(tab + 6));
    }
    return out;
  }
  // The whole message has to match, so "committed /" does not count "committed /x". The trace file
  // is read again on each call, which lets a wait poll it.
  std::size_t count(const std::string& message) const {
    const auto lines = pageLines();
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const auto& l) { return l.second == message; }));
  }
  // Requests under /assets belong to a page already being loaded, so leaving them out makes one
  // load of a page count as one.
  std::size_t pageRequests() const {
    std::size_t n = 0;
    for (const auto& r : web.site->requests()) n += r.path.starts_with("/assets") ? 0u : 1u;
    return n;
  }
};

// One tab alone in a plain window.
struct TabWindow {
  // The window and its tab end in a fixed order: the tab is closed first, then the window is
  // destroyed while the controller still exists, and only then is the last reference here dropped.
  // The widget tree is thus taken down with its controller alive.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  std::shared_ptr<BrowserWindowController> tab;
  TabWindow(Rig& rig, const std::optional<std::string>& url,
            std::chrono::nanoseconds timeout = 60s)
      : tab(BrowserWindowController::create(url, rig.context(timeout))) {
    // 900 by 640 is 576000 pixels. The screenshot checks ask for more than 400000 of the
    // background colour, about 69% of that, which leaves room for the panel's text, icon and
    // buttons.
    gtk_window_set_default_size(GTK_WINDOW(window), 900, 640);
    gtk_window_set_title(GTK_WINDOW(window), "Quillmere tab");
    gtk_container_add(GTK_CONTAINER(window), tab->widget());
    gtk_widget_show_all(window);
  }
  ~TabWindow() {
    tab->close();
    gtk_widget_destroy(window);
    tab.reset();
  }
  bool overlayMapped() const { return gtk_widget_get_mapped(tab->overlay().widget()); }
  // The value comes back as JSON text, so a page whose script has not set the id yet reads as the
  // four letters null, not as an empty string.
  std::string loadId(WebRig& web) const { return web.eval(tab->web(), "window.fixtureLoadId").json; }
  // The page's scripts ran: its load id.
  std::string ranLoadId(Rig& rig) const {
    // Gives "null" when the wait runs out, so callers compare the result with "null" before they
    // rely on it. It turns the loop itself, which matters where it is called inside another wait.
    std::string id = "null";
    rig.until([&] { return (id = loadId(rig.web)) != "null"; });
    return id;
  }
};

class BrowserWindow : public ::testing::Test {
 protected:
  // gtk_init_check reports a missing display where gtk_init would end the process. A fatal failure
  // in SetUp keeps the test's body from running.
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};

// One stub serves all the cases, and they build on each other: the first stops it, the second
// restarts it and makes it reset, the third only changes the mode. Changing their order changes
// what they measure. The origin is read once at the top, so it has to hold across the restart.
TEST_F(BrowserWindow, RealFailuresOfReachingTheServerAreURLLoadingOnes) {
  WebRig web;
  StubServer stub({});
  const std::string origin = stub.origin() + "/";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string url;
  };
  // The last name ends in .invalid, a top-level domain reserved so that it never resolves. The
  // case therefore needs nothing arranged and cannot reach a real host.
  const std::vector<Case> cases = {
      {"refused", [&] { stub.stop(); }, origin},
      {"reset", [&] { stub.restart(); stub.setMode(StubServer::Mode::reset); }, origin},
      {"closed without a reply", [&] { stub.setMode(StubServer::Mode::close); }, origin},
      {"unknown host", [] {}, "http://quillmere-no-such-host.invalid/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Each case gets a page of its own, so a late signal from the load before cannot fill in this
    // case's failure.
    auto page = web.open("");
    std::optional<LoadFailure> failure;
    std::string domain;
    page->web->signals.loadFailed = [&](const std::string& uri, const GError* error) {
      failure = classifyLoadFailure(error, uri);
      return true;
    };
    webkit_web_view_load_uri(page->web->view(), c.url.c_str());
    ASSERT_TRUE(run_until([&] { return failure.has_value(); }));
    EXPECT_EQ(failure->kind, LoadFailure::Kind::urlLoading) << failure->domain << " " << failure->code;
    EXPECT_EQ(failure->failingURL, c.url);
  }
  // A stop of a begun load is the engine's cancellation, and ends the load.
  stub.setMode(StubServer::Mode::hold);
  // In hold mode the stub takes the connection and sends nothing, so the load stays in progress
  // until the test stops it.
  auto page = web.open("");
  std::optional<LoadFailure> failure;
  bool started = false;
  page->web->signals.loadFailed = [&](const std::string& uri, const GError* error) {
    failure = classifyLoadFailure(error, uri);
    return true;
  };
  // The flag latches: later load events do not clear it, so the wait below cannot miss the start
  // by polling too late.
  page->web->signals.loadChanged = [&](int e) { started = started || e == WEBKIT_LOAD_STARTED; };
  webkit_web_view_load_uri(page->web->view(), origin.c_str());
  // Both sides are waited for. The held connection shows that the request reached the stub, the
  // flag that the engine has reported the start; a stop before either would not be the stop of a
  // begun load.
  ASSERT_TRUE(run_until([&] { return stub.heldConnections() > 0 && started; }));
  webkit_web_view_stop_loading(page->web->view());
  ASSERT_TRUE(run_until([&] { return failure.has_value(); }));
  EXPECT_EQ(failure->kind, LoadFailure::Kind::cancelled) << failure->domain << " " << failure->code;
  EXPECT_FALSE(webkit_web_view_is_loading(page->web->view()));
  stub.setMode(StubServer::Mode::serve);
}

TEST_F(BrowserWindow, LoadsOnlyOnceTheServerRunsAndHidesItsOverlayAtTheCommit) {
  Rig rig;
  // Starting the controller without letting the fake child answer holds the phase at starting for
  // as long as the test wants, because the supervisor's clock moves only through advance().
  rig.sup.controller->start();  // launched, not answering yet
  rig.sup.run();
  ASSERT_EQ(rig.sup.phase().kind, Kind::starting);
  TabWindow w(rig, std::nullopt);
  ASSERT_TRUE(rig.until([&] { return w.overlayMapped(); }));
  EXPECT_NE(labelText(w.tab->overlay().messageLabel()), "");
  EXPECT_EQ(rig.pageRequests(), 0u) << "nothing is asked of the server while it starts";
  EXPECT_FALSE(w.tab->state().hasLoaded());

  // The answer is put in place before the clock moves, so that the second that passes finds the
  // child answering and the phase goes to running.
  rig.sup.answerWhileChildRuns();
  rig.sup.advance(1s);
  ASSERT_EQ(rig.sup.phase().kind, Kind::running);
  // The commit and the overlay's going are waited for together. The title is waited for on its own
  // further down, since a page's title can arrive after its commit.
  ASSERT_TRUE(rig.until([&] { return rig.count("committed /") == 1 && !w.overlayMapped(); }));
  EXPECT_FALSE(w.tab->overlay().shown());
  EXPECT_TRUE(rig.until([&] { return w.tab->title() == "home"; })) << w.tab->title();
  const auto state = nlohmann::json::parse(w.tab->driverState().json());
  EXPECT_EQ(state["url"], rig.web.site->origin() + "/");
  EXPECT_EQ(state["loaded"], true);
  EXPECT_EQ(state["overlayVisible"], false);
}

// A new tab starts its web process at once on a blank page, while the server
// still starts; that page is never the tab's: no address, no load in progress,
// no commit or failure traced, no tab saved, the overlay up, and no history
// entry ("Back" never leads to it). The real page follows once the server
// runs, also when the server already runs as the tab is made (its load then
// waits for the warm-up) and when its first load fails and is retried.
TEST_F(BrowserWindow, TheWarmUpPageIsNeverTheTabsPageNorALoadNorAHistoryEntry) {
  struct Case {
    const char* name;
    bool runningFirst;  // the server runs before the tab is made
    bool refuseFirst;   // the first load of the page is refused, the retry succeeds
  };
  const std::vector<Case> cases = {
      {"server starting", false, false},
      {"server already running", true, false},
      {"first load refused", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.runningFirst) {
      rig.runServer();
    } else {
      rig.sup.controller->start();
      rig.sup.run();
      ASSERT_EQ(rig.sup.phase().kind, Kind::starting);
    }
    int urlChanges = 0;
    // The window is put together by hand here because TabWindow makes its own context, and the
    // counter has to be in the context before the tab is created to see the first change.
    auto context = rig.context();
    context.urlChanged = [&] { ++urlChanges; };
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto tab = BrowserWindowController::create(std::nullopt, std::move(context));
    gtk_container_add(GTK_CONTAINER(window), tab->widget());
    gtk_widget_show_all(window);
    const std::string target = rig.sup.controller->baseURL();
    // Every state the tab reports before its own page commits.
    auto blankOrWaiting = [&] {
      // These expectations run on each poll, not once at the end, so a wrong state fails the test
      // even if it shows only for a moment while the blank page loads. The return value says just
      // whether the engine has come to rest on the blank page.
      const auto state = nlohmann::json::parse(tab->driverState().json());
      const char* uri = webkit_web_view_get_uri(tab->webView());
      EXPECT_NE(state["url"], "about:blank");
      EXPECT_EQ(state["loaded"], false);
      EXPECT_EQ(tab->currentURL(), target);
      // With the server still starting, the tab must report no address, no load and a visible
      // overlay. With a running server its own load may already be waiting, so these three are not
      // asked for.
      if (!c.runningFirst) {
        EXPECT_TRUE(state["url"].is_null());
        EXPECT_EQ(state["loading"], false);
        EXPECT_EQ(state["overlayVisible"], true);
      }
      EXPECT_EQ(tab->title(), "Quillmere");
      return uri && std::string(uri) == "about:blank" && !webkit_web_view_is_loading(tab->webView());
    };
    if (!c.runningFirst) {
      ASSERT_TRUE(rig.until(blankOrWaiting)) << "the web process is warmed before the server runs";
      EXPECT_EQ(rig.pageRequests(), 0u);
      EXPECT_TRUE(rig.pageLines().empty());
      EXPECT_EQ(urlChanges, 0);
      // The stub has to be down before the phase turns to running, because that turn starts the
      // first load. Stopped later, the page could already have been served and nothing would be
      // refused.
      if (c.refuseFirst) rig.web.site->stop();
      rig.sup.answerWhileChildRuns();
      rig.sup.advance(1s);
      ASSERT_EQ(rig.sup.phase().kind, Kind::running);
    } else {
      // Called once, without a wait: the loop has not turned since the tab was made, so its page
      // cannot have committed yet. The result is not needed, only the expectations inside.
      blankOrWaiting();
    }
    if (c.refuseFirst) {
      ASSERT_TRUE(rig.until([&] { return rig.count("failed g-io-error-quark 39") == 1; }));
      const auto state = nlohmann::json::parse(tab->driverState().json());
      EXPECT_NE(state["url"], "about:blank");
      EXPECT_EQ(state["loaded"], false);
      // The stub has to be back before the retry, which comes a second after the failure. A second
      // refusal would add a line to the trace, and the count below would be 3, not 2.
      rig.web.site->restart();
    }
    ASSERT_TRUE(rig.until([&] { return rig.count("committed /") == 1 && tab->state().hasLoaded(); }));
    // The commit comes before the end of the load. Waiting for the end gives stray trace lines or
    // requests the time to appear before they are counted.
    ASSERT_TRUE(rig.until([&] { return !webkit_web_view_is_loading(tab->webView()); }));
    EXPECT_EQ(rig.pageLines().size(), c.refuseFirst ? 2u : 1u)
        << "neither the blank page nor its replacement is traced";
    // One in the refused case too: a refused connection never reaches the stub, so only the retry
    // is recorded there.
    EXPECT_EQ(rig.pageRequests(), 1u);
    const auto state = nlohmann::json::parse(tab->driverState().json());
    EXPECT_EQ(state["url"], rig.web.site->origin() + "/");
    EXPECT_EQ(state["loaded"], true);
    EXPECT_EQ(state["overlayVisible"], false);
    EXPECT_GE(urlChanges, 1);
    EXPECT_FALSE(webkit_web_view_can_go_back(tab->webView()));
    tab->close();
    gtk_widget_destroy(window);
  }
}

TEST_F(BrowserWindow, AFailedPageRetriesOneTwoFourSecondsApartAndComesBackWithTheServer) {
  // The failure is matched as a prefix. "resetting" gives only the error's domain, so any code in
  // that domain counts, while the other two name the code as well. The number of failures sets how
  // many gaps are measured: three give two gaps, two give one.
  struct Case {
    const char* name;
    std::function<void(StubServer&)> breakIt;
    std::function<void(StubServer&)> mend;
    std::string failed;  // the failure traced
    int failures;        // waited for before mending
  };
  const std::vector<Case> cases = {
      {"stopped", [](StubServer& s) { s.stop(); }, [](StubServer& s) { s.restart(); },
       "failed g-io-error-quark 39", 3},
      {"resetting", [](StubServer& s) { s.setMode(StubServer::Mode::reset); },
       [](StubServer& s) { s.setMode(StubServer::Mode::serve); }, "failed g-io-error-quark", 2},
      {"silent", [](StubServer& s) { s.setMode(StubServer::Mode::hold); },
       [](StubServer& s) { s.setMode(StubServer::Mode::serve); }, "failed g-io-error-quark 24", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.runServer();
    const bool silent = std::string(c.name) == "silent";
    // A silent server fails only through the page's time-out, so that case shortens it to 2
    // seconds. The others fail by themselves and keep the long one, which then cannot add failures
    // of its own.
    TabWindow w(rig, std::nullopt, silent ? 2s : 60s);
    ASSERT_TRUE(rig.until([&] { return rig.count("committed /") == 1; }));
    // The server is broken only after a first commit, so the reload meets a tab that had a working
    // page, and the overlay has to come back over it.
    c.breakIt(*rig.web.site);
    w.tab->reloadPage();
    ASSERT_TRUE(rig.until([&] { return w.overlayMapped(); }, 10s));
    ASSERT_TRUE(rig.until([&] {
      const auto lines = rig.pageLines();
      return std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
               return l.second.starts_with(c.failed);
             }) >= c.failures;
    }));
    // The failures of the kind waited for: a failure of another kind that the
    // engine reports on its own is followed by a retry too, but it is not one
    // of this schedule. All page lines are shown when a gap is short.
    std::vector<double> times;
    std::string traced;
    for (const auto& [at, message] : rig.pageLines()) {
      traced += std::to_string(at) + " " + message + "\n";
      if (message.starts_with(c.failed)) times.push_back(at);
    }
    const double timeout = silent ? 2.0 : 0.0;
    for (std::size_t i = 1; i < times.size(); ++i) {
      // The delay doubles from one second: i = 1 gives 1 << 0 = 1, i = 2 gives 1 << 1 = 2. For the
      // silent server the time-out is added, since the retry itself takes that long to fail: its
      // one gap is at least 1 + 2 = 3 seconds, less the 0.01 allowed.
      const double wanted = static_cast<double>(1 << (i - 1)) + timeout;
      // Only the floor: how late a timer fires depends on the machine's load,
      // and the exact schedule is pinned on the virtual clock headless.
      EXPECT_GE(times[i] - times[i - 1], wanted - 0.01) << "retry " << i << "\n" << traced;
    }
    c.mend(*rig.web.site);
    // Two commits: the one from before the break and the one of the retry that succeeds. No reload
    // is asked for here, so the tab has to come back by its own schedule.
    ASSERT_TRUE(rig.until([&] { return rig.count("committed /") == 2 && !w.overlayMapped(); }));
    EXPECT_TRUE(w.tab->state().hasLoaded());
  }
}

TEST_F(BrowserWindow, NavigatingMovesTheRouterAndAnEndedProcessReloadsThePage) {
  Rig rig;
  rig.runServer();
  TabWindow w(rig, std::nullopt);
  ASSERT_TRUE(rig.until([&] { return rig.count("committed /") == 1; }));
  const std::string loadId = w.ranLoadId(rig);
  ASSERT_NE(loadId, "null");
  // Taken after the page's scripts have run, so that the first load is already in the number and a
  // later rise could only come from the navigation.
  const std::size_t requests = rig.pageRequests();
  w.tab->navigate(rig.web.site->origin() + "/x?a=1#f");
  const std::string path = "document.getElementById('app').getAttribute('data-path')";
  // The engine hands the attribute over as JSON text, so the expected value carries its own
  // quotation marks.
  ASSERT_TRUE(rig.until([&] { return rig.web.eval(w.tab->web(), path).json == "\"/x?a=1#f\""; }));
  // A new document would run the scripts again and get another id. The same id, together with the
  // unchanged request count, shows that the page's router moved and the page stayed.
  EXPECT_EQ(w.loadId(rig.web), loadId) << "no load";
  EXPECT_EQ(rig.pageRequests(), requests);
  ASSERT_TRUE(rig.until([&] { return w.tab->title() == "x"; }));

  webkit_web_view_terminate_web_process(w.tab->webView());
  // The trace names only the path: the query and the fragment are missing from "committed /x".
  // That the reload kept them is seen from the page's own attribute at the end.
  ASSERT_TRUE(rig.until([&] { return rig.count("committed /x") == 1; }));
  const std::string reloaded = w.ranLoadId(rig);
  EXPECT_NE(reloaded, "null");
  EXPECT_NE(reloaded, loadId);
  EXPECT_EQ(rig.web.eval(w.tab->web(), path).json, "\"/x?a=1#f\"");
}

TEST_F(BrowserWindow, ATabWhosePageKeepsEndingItsProcessHaltsUnderItsPanelUntilReloaded) {
  Rig rig;
  rig.runServer();
  TabWindow w(rig, rig.web.site->origin() + "/crash");
  ASSERT_TRUE(rig.until([&] { return rig.count("committed /crash") == 1; }));
  // Three ends within the minute reload the page; the fourth halts the tab.
  for (int i = 0; i < 3; ++i) {
    // The id is read anew before each end, so each round compares with the page that is about to
    // die and not with the first one.
    const std::string before = w.ranLoadId(rig);
    webkit_web_view_terminate_web_process(w.tab->webView());
    std::string now = before;
    // Being different is not enough: while the new page has yet to run its scripts the id reads
    // "null", which also differs from the one before.
    ASSERT_TRUE(rig.until([&] { return (now = w.ranLoadId(rig)) != before && now != "null"; }))
        << "reload " << i;
    ASSERT_FALSE(w.overlayMapped());
  }
  webkit_web_view_terminate_web_process(w.tab->webView());
  StatusOverlay& overlay = w.tab->overlay();
  ASSERT_TRUE(rig.until([&] { return w.tab->state().halted() && w.overlayMapped(); }));
  EXPECT_EQ(overlay.model(), OverlayModel::halted());
  EXPECT_EQ(labelText(overlay.titleLabel()), "This page stopped working");
  ASSERT_EQ(overlay.buttons().size(), 1u);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(overlay.buttons().front())), "Reload Page");
  // The focus on the panel's only button lets the keyboard reach it at once, without a step
  // through the dead page.
  EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(w.window)), overlay.buttons().front());
  // The state the automation reads tells the truth about the dead page.
  const DriverState state = w.tab->driverState();
  // The address is absent, not empty, and becomes a JSON null in the text the driver sends, which
  // the last of these checks confirms.
  EXPECT_EQ(state.url, std::nullopt);
  EXPECT_FALSE(state.loaded);
  EXPECT_TRUE(state.overlayVisible);
  EXPECT_EQ(nlohmann::json::parse(state.json())["url"], nullptr);
  std::optional<testing::Screenshot> shot;
  EXPECT_TRUE(rig.until([&] {
    shot = settledScreenshot("browser-tab-halted");
    return shot && shot->count(kBackground, 3) > 400000 && shot->count(kSuggested, 40) > 1000;
  })) << (shot ? shot->file.string() : "no screenshot");

  // "Reload Page" brings the page back and starts over.
  gtk_button_clicked(GTK_BUTTON(overlay.buttons().front()));
  ASSERT_TRUE(rig.until([&] { return rig.count("committed /crash") >= 2 && !w.overlayMapped(); }));
  EXPECT_FALSE(w.tab->state().halted());
  EXPECT_TRUE(w.tab->state().hasLoaded());
  EXPECT_EQ(w.tab->driverState().url, rig.web.site->origin() + "/crash");
  // After the reload the overlay's model follows the server's phase again. If the halted model
  // stayed, the next time the overlay came up it would show the wrong panel.
  EXPECT_EQ(overlay.model(), OverlayModel::of(rig.sup.phase(), rig.sup.controller->port(),
                                              rig.sup.controller->failureContext()));
}

// Browser windows with tabs as the app makes them, through the delegate.
struct TabbedWindows {
  std::unique_ptr<GtkWindowSystem> windows;
  std::unique_ptr<AppDelegate> delegate;
  TabbedWindows(Rig& rig, GtkApplication* app) {
    GtkWindowSystem::Setup ws;
    ws.app = app;
    ws.executor = rig.web.executor;
    ws.server = rig.sup.controller.get();
    ws.hooks = &rig.sup.hooks;
    ws.bridge = rig.web.bridge.get();
    ws.settings = rig.sup.settings.get();
    ws.overlayActions = rig.overlayActions;
    // The window system and the delegate point at each other with raw pointers, so they are tied
    // in two steps: the windows first, then the delegate with a pointer to them, and last
    // setDelegate to close the circle. No tab may be opened before that.
    windows = std::make_unique<GtkWindowSystem>(std::move(ws));
    AppDelegate::Setup d;
    d.server = rig.sup.controller.get();
    d.settings = rig.sup.settings.get();
    d.windows = windows.get();
    d.isolated = true;
    delegate = std::make_unique<AppDelegate>(std::move(d));
    windows->setDelegate(delegate.get());
  }
};

std::string tabTitle(GtkNotebook* notebook, GtkWidget* page) {
  return labelText(GtkWindowSystem::tabTitleLabel(notebook, page));
}

TEST_F(BrowserWindow, TabsKeepTheirTitlesOnlyTheActiveCurrentTabIsKeyAndClosingEndsATab) {
  Rig rig;
  rig.runServer();
  testing::TestApplication app("org.quillmere.Quillmere.windowtest");
  ASSERT_TRUE(app.registered());
  TabbedWindows tabbed(rig, app.get());
  auto& windows = tabbed.windows;
  auto& delegate = tabbed.delegate;

  const std::string origin = rig.web.site->origin();
  // Opened alone, a tab gets a window of its own; opened with another tab given, it joins that
  // tab's window. So alpha and beta share one notebook, and other stands apart.
  TabRef alpha = delegate->openBrowser(origin + "/alpha");
  TabRef beta = delegate->openBrowser(origin + "/beta", alpha);
  TabRef other = delegate->openBrowser(origin + "/other");
  auto* a = static_cast<BrowserWindowController*>(alpha.get());
  auto* b = static_cast<BrowserWindowController*>(beta.get());
  auto* o = static_cast<BrowserWindowController*>(other.get());
  ASSERT_TRUE(rig.until([&] {
    return a->title() == "alpha" && b->title() == "beta" && o->title() == "other";
  }));
  GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(a->widget()));
  GtkWindow* otherWindow = GTK_WINDOW(gtk_widget_get_toplevel(o->widget()));
  ASSERT_EQ(GTK_WINDOW(gtk_widget_get_toplevel(b->widget())), window);
  GtkNotebook* notebook = GTK_NOTEBOOK(gtk_widget_get_parent(a->widget()));
  EXPECT_EQ(tabTitle(notebook, a->widget()), "alpha");
  EXPECT_EQ(tabTitle(notebook, b->widget()), "beta");
  windows->present(beta);
  ASSERT_TRUE(rig.until([&] { return std::string(gtk_window_get_title(window)) == "beta"; }));
  windows->present(alpha);
  ASSERT_TRUE(rig.until([&] { return std::string(gtk_window_get_title(window)) == "alpha"; }));

  // Key: the pointer over a window makes it the active one here (no window manager).
  testing::XInput input;
  ASSERT_TRUE(input.ok());
  // Side by side, so each has a place the other does not cover.
  const std::vector<std::pair<GtkWindow*, int>> places = {{window, 0}, {otherWindow, 960}};
  for (const auto& [w, x] : places) gtk_window_move(w, x, 0);
  // A move is only a request to the X server. Clicking before both origins have arrived could hit
  // the other window; the start value of -1 keeps an unanswered query from passing as a match.
  ASSERT_TRUE(rig.until([&] {
    for (const auto& [w, x] : places) {
      int ox = -1, oy = -1;
      gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(w)), &ox, &oy);
      if (ox != x || oy != 0) return false;
    }
    return true;
  }));
  for (const auto& place : places) {
    GtkWindow* front = place.first;
    gtk_window_present(front);
    input.click(place.second == 0 ? 100 : 1800, 600);
    int width = 0, height = 0;
    gtk_window_get_size(front, &width, &height);
    ASSERT_TRUE(rig.until([&] { return gtk_window_is_active(front); }, 10s))
        << "window at " << place.second << " of " << width << "x" << height;
    // Being key takes both an active window and the current tab in it. Beta is in the first window
    // but behind alpha, so it is not key in either round.
    const bool first = front == window;
    EXPECT_EQ(a->driverState().isKey, first);
    EXPECT_FALSE(b->driverState().isKey) << "not the current tab";
    EXPECT_EQ(o->driverState().isKey, !first);
  }

  // Closing the current tab: out of the list once, nothing of it fires afterwards.
  std::weak_ptr<BrowserTab> closed = alpha;
  // The test's own reference has to go first, or the weak pointer could not expire. Alpha was the
  // last tab presented in this window, so it is the selected one that gets closed, and the raw
  // pointer to it must not be used after that.
  alpha.reset();
  windows->closeSelectedTab(window);
  EXPECT_EQ(delegate->browsers().size(), 2u);
  EXPECT_TRUE(closed.expired()) << "the delegate let it go";
  // The tab left behind is made to fail, retry and recover, so the loop runs through loads and
  // timers after the other tab's end, when anything still tied to the closed one would fire.
  rig.web.site->stop();
  webkit_web_view_reload(b->webView());
  ASSERT_TRUE(rig.until([&] { return b->state().retryScheduled(); }));
  rig.web.site->restart();
  ASSERT_TRUE(rig.until([&] { return b->state().hasLoaded(); }));
  EXPECT_TRUE(rig.until([&] { return std::string(gtk_window_get_title(window)) == "beta"; }));

  windows->closeSelectedTab(window);  // the last tab: the window goes
  windows->closeTab(other);
  EXPECT_TRUE(delegate->browsers().empty());
  // The remaining references are dropped before the windows and the delegate, so that nothing here
  // keeps a tab, and through it the application, alive when release() is asked.
  beta.reset();
  other.reset();
  windows.reset();
  delegate.reset();
  EXPECT_TRUE(app.release()) << "the application outlived its windows";
}

// Real clicks through the X server: the close button on a tab, and a middle
// click on another tab's title, each end that tab; a click on the title only
// selects it.
TEST_F(BrowserWindow, EachTabClosesFromItsButtonOrAMiddleClick) {
  Rig rig;
  rig.runServer();
  testing::TestApplication app("org.quillmere.Quillmere.tabclosetest");
  ASSERT_TRUE(app.registered());
  TabbedWindows tabbed(rig, app.get());
  const std::string origin = rig.web.site->origin();
  TabRef first = tabbed.delegate->openBrowser(origin + "/first");
  TabRef second = tabbed.delegate->openBrowser(origin + "/second", first);
  TabRef third = tabbed.delegate->openBrowser(origin + "/third", second);
  auto* f = static_cast<BrowserWindowController*>(first.get());
  auto* s2 = static_cast<BrowserWindowController*>(second.get());
  auto* t = static_cast<BrowserWindowController*>(third.get());
  GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(f->widget()));
  GtkNotebook* notebook = GTK_NOTEBOOK(gtk_widget_get_parent(f->widget()));
  gtk_window_move(window, 0, 0);
  // Besides the pages' titles the strip's label and the mapped window are waited for, because the
  // screen positions used below come from the laid-out widgets.
  ASSERT_TRUE(rig.until([&] {
    return f->title() == "first" && s2->title() == "second" && t->title() == "third" &&
           tabTitle(notebook, t->widget()) == "third" && gtk_widget_get_mapped(GTK_WIDGET(window));
  }));
  auto closeButton = [&](GtkWidget* page) {
    // The button is found by its widget name among the neighbours of the title in the tab's row,
    // so the test does not depend on their order. Without a match the result is null, which the
    // loop below asserts against.
    GtkWidget* row = gtk_widget_get_parent(GtkWindowSystem::tabTitleLabel(notebook, page));
    GList* children = gtk_container_get_children(GTK_CONTAINER(row));
    GtkWidget* button = nullptr;
    for (GList* c = children; c; c = c->next) {
      if (std::string(gtk_widget_get_name(GTK_WIDGET(c->data))) == GtkWindowSystem::kTabCloseName)
        button = GTK_WIDGET(c->data);
    }
    // This frees only the list. The widgets in it belong to the row, so the button found stays
    // valid.
    g_list_free(children);
    return button;
  };
  // The middle of `widget` on the screen.
  auto middle = [](GtkWidget* widget) {
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(widget), &ox, &oy);
    // The allocation is relative to the GDK window the widget draws in, so that window's place on
    // the screen is added. With an origin of 100, x of 20 and a width of 30, the middle is 100 +
    // 20 + 15 = 135.
    return std::pair<int, int>{ox + a.x + a.width / 2, oy + a.y + a.height / 2};
  };
  for (GtkWidget* page : {f->widget(), s2->widget(), t->widget()}) {
    GtkWidget* button = closeButton(page);
    ASSERT_TRUE(button);
    EXPECT_TRUE(gtk_widget_get_mapped(button));
  }
  ASSERT_TRUE(settledScreenshot("tab-strip"));

  testing::XInput input;
  ASSERT_TRUE(input.ok());
  gtk_window_present(window);
  // A plain click on a title selects its tab.
  tabbed.windows->present(first);
  ASSERT_TRUE(rig.until([&] { return gtk_notebook_get_current_page(notebook) == 0; }));
  auto [tx, ty] = middle(GtkWindowSystem::tabTitleLabel(notebook, t->widget()));
  input.click(tx, ty);
  ASSERT_TRUE(rig.until([&] { return gtk_notebook_get_current_page(notebook) == 2; }, 10s));
  EXPECT_EQ(tabbed.delegate->browsers().size(), 3u);

  // The close button of a tab that is not the current one ends that tab only.
  std::weak_ptr<BrowserTab> closedFirst = first;
  // Only the test's reference goes here. The controller lives on in the delegate's list until the
  // click is handled, so its widget can still be asked for the button on the next line.
  first.reset();
  auto [bx, by] = middle(closeButton(f->widget()));
  input.click(bx, by);
  ASSERT_TRUE(rig.until([&] { return tabbed.delegate->browsers().size() == 2u; }, 10s));
  EXPECT_TRUE(closedFirst.expired());
  EXPECT_EQ(gtk_notebook_get_n_pages(notebook), 2);
  // The current tab is compared by its widget, not by its number: with the first tab gone, the
  // third moves from index 2 to index 1 while staying selected.
  EXPECT_EQ(gtk_notebook_get_nth_page(notebook, gtk_notebook_get_current_page(notebook)),
            t->widget());

  // A middle click on a title ends its tab.
  std::weak_ptr<BrowserTab> closedThird = third;
  third.reset();
  // The strip laid out again without the first tab.
  ASSERT_TRUE(rig.until([&] {
    // The remaining titles move when a tab goes, so the position is taken only after the strip has
    // come to rest. The old one could lie on another tab.
    return gtk_widget_get_mapped(GtkWindowSystem::tabTitleLabel(notebook, t->widget())) &&
           !gtk_events_pending();
  }));
  auto [mx, my] = middle(GtkWindowSystem::tabTitleLabel(notebook, t->widget()));
  // The last argument is the X button number, 2 for the middle one.
  input.click(mx, my, 2);
  ASSERT_TRUE(rig.until([&] { return tabbed.delegate->browsers().size() == 1u; }, 10s));
  EXPECT_TRUE(closedThird.expired());
  EXPECT_EQ(tabbed.delegate->browsers().front(), second);
  EXPECT_EQ(gtk_widget_get_toplevel(s2->widget()), GTK_WIDGET(window)) << "the window stays";

  second.reset();
  tabbed.windows->closeTab(tabbed.delegate->browsers().front());
  EXPECT_TRUE(tabbed.delegate->browsers().empty());
  tabbed.windows.reset();
  tabbed.delegate.reset();
  EXPECT_TRUE(app.release());
}

// The restore question over a tab whose panel offers the same choices: the
// panel's row goes while the question is up and comes back after it.
TEST_F(BrowserWindow, TheRestoreQuestionTakesThePanelsButtonsWhileItIsUp) {
  Rig rig;
  std::unique_ptr<DatabaseRecovery> recovery;
  // The windows take a copy of the actions when they are made, so this has to be set before them.
  // The recovery in turn needs the windows and does not exist yet, hence the capture by reference:
  // it has to be filled in before a tab's panel first calls this.
  rig.overlayActions.watchChoices = [&recovery](std::function<void(bool)> up) {
    return recovery->watchDialog(std::move(up));
  };
  testing::TestApplication app("org.quillmere.Quillmere.restoretest");
  ASSERT_TRUE(app.registered());
  TabbedWindows tabbed(rig, app.get());
  GtkShellUi ui;
  RecordingDesktop desktop{rig.sup.hooks};
  DatabaseRecovery::Setup r;
  r.executor = rig.sup.exec;
  r.paths = &rig.sup.paths;
  r.hooks = &rig.sup.hooks;
  r.server = rig.sup.controller.get();
  r.delegate = tabbed.delegate.get();
  r.windows = tabbed.windows.get();
  r.ui = &ui;
  r.desktop = &desktop;
  recovery = std::make_unique<DatabaseRecovery>(std::move(r));
  const fs::path backup = rig.sup.paths.database().parent_path() / "backups/veld-mark-2026-02-02.db";
  fs::create_directories(backup.parent_path());
  // The backup is a real SQLite file with a table and a row, while the database itself is
  // overwritten with plain text that SQLite cannot open.
  testing::execSql(backup, "CREATE TABLE t(x); INSERT INTO t VALUES(1);");
  qm::testing::write_file(rig.sup.paths.database(), "damaged");

  // The server refuses the damaged database.
  rig.sup.answerWhileChildRuns();
  rig.sup.controller->start();
  rig.sup.run();
  // The child is a fake, so the refusal is played by its exit status: 6 is what leads to the
  // damaged-data phase asserted below, once run() has delivered it.
  rig.sup.launcher->last().exit(6);
  rig.sup.run();
  ASSERT_EQ(rig.sup.phase().tag(), "failed:damaged-data");
  TabRef tab = tabbed.delegate->openBrowser(std::nullopt);
  auto* c = static_cast<BrowserWindowController*>(tab.get());
  GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(c->widget()));
  gtk_window_move(window, 0, 0);
  gtk_window_resize(window, 1000, 700);
  ASSERT_TRUE(rig.until([&] {
    return c->overlay().buttons().size() == 3 && gtk_widget_get_mapped(c->overlay().widget());
  }));

  recovery->offerRestore();
  GtkWindow* question = nullptr;
  ASSERT_TRUE(rig.until([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      // The question is a top-level window of its own, so it is looked for among all of them, and
      // only a mapped message dialog counts. One created but not yet shown keeps the wait going.
      if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
        question = GTK_WINDOW(l->data);
    }
    g_list_free(all);
    return question != nullptr;
  }));
  // The watcher registered above tells the panel that the dialog is up. Only the buttons go; the
  // title checked next is still that of the damaged database.
  ASSERT_TRUE(rig.until([&] { return c->overlay().buttons().empty(); }))
      << "two rows of the same choices";
  EXPECT_EQ(c->overlay().model().title, "The Quillmere database is damaged") << "the panel stays";
  EXPECT_TRUE(settledScreenshot("restore-dialog"));

  gtk_dialog_response(GTK_DIALOG(question), 2);  // Not Now
  ASSERT_TRUE(rig.until([&] { return c->overlay().buttons().size() == 3; }));
  EXPECT_FALSE(recovery->offering());
  tab.reset();
  tabbed.windows->closeTab(tabbed.delegate->browsers().front());
  tabbed.windows.reset();
  tabbed.delegate.reset();
}

TEST_F(BrowserWindow, ScreenshotsOfTheOverlayAndReturnPressesTheDefaultButton) {
  // Starting: nothing runs yet.
  {
    // The block ends this rig and its window before the cases below make theirs, so that a later
    // screenshot does not show an old window.
    Rig rig;
    // The controller is never started here, and the tab still says that it is starting: a tab made
    // before the first phase change has a text to show.
    TabWindow w(rig, std::nullopt);
    ASSERT_TRUE(rig.until([&] { return w.overlayMapped(); }));
    EXPECT_EQ(labelText(w.tab->overlay().messageLabel()), "Starting\u2026");
    EXPECT_TRUE(gtk_spinner_get_type() ==
                G_OBJECT_TYPE(w.tab->overlay().spinner()));
    // The window's background covers the web view.
    std::optional<testing::Screenshot> shot;
    EXPECT_TRUE(rig.until([&] {
      shot = settledScreenshot("browser-overlay-starting");
      return shot && shot->count(kBackground, 3) > 400000;
    })) << (shot ? shot->file.string() : "no screenshot");
  }
  // The buttons are listed in the order of the panel, and the first is the default one. onReturn
  // is the name the rig's action notes when that button is pressed.
  struct Case {
    const char* name;
    std::function<void(SupervisorRig&)> arrange;
    std::string title;
    std::vector<std::string> buttons;
    std::string onReturn;
  };
  const std::vector<Case> cases = {
      {"conflict",
       [](SupervisorRig& sup) {
         // The probe finds a healthy server before the controller has launched one of its own,
         // which makes it another one's and the phase a conflict.
         sup.prober->queued = {testing::healthy({{"runtime", "native"}})};
         sup.controller->start();
       },
       "Another Quillmere is already running", {"Try Again", "Use It As It Is"}, "restart"},
      {"damaged",
       [](SupervisorRig& sup) {
         sup.startRunning();
         sup.advance(1s);
         sup.launcher->last().exit(6);
       },
       "The Quillmere database is damaged",
       {"Restore Backup\u2026", "Show in Folder", "Show Server Log"}, "restore"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.web.site->stop();  // no page behind the panel
    // The phase is reached and delivered before the tab exists, so the panel has to come from the
    // state the tab finds at its creation, not from a change it sees.
    c.arrange(rig.sup);
    rig.sup.run();
    TabWindow w(rig, std::nullopt);
    StatusOverlay& overlay = w.tab->overlay();
    ASSERT_TRUE(rig.until([&] { return w.overlayMapped() && overlay.model().title == c.title; }));
    std::vector<std::string> buttons;
    for (GtkWidget* button : overlay.buttons()) {
      buttons.emplace_back(gtk_button_get_label(GTK_BUTTON(button)));
    }
    EXPECT_EQ(buttons, c.buttons);
    GtkWidget* first = overlay.buttons().front();
    EXPECT_TRUE(gtk_style_context_has_class(gtk_widget_get_style_context(first),
                                            GTK_STYLE_CLASS_SUGGESTED_ACTION));
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(w.window)), first);
    // Only the message about the database can be selected, for copying; of the two cases that is
    // "damaged", so the expected value is true there and false for the conflict.
    EXPECT_EQ(gtk_label_get_selectable(GTK_LABEL(overlay.messageLabel())),
              c.title.starts_with("The Quillmere database"));
    std::optional<testing::Screenshot> shot;
    EXPECT_TRUE(rig.until([&] {
      shot = settledScreenshot(std::string("browser-overlay-") + c.name);
      // The default button's blue, well beyond the icon's own.
      return shot && shot->count(kBackground, 3) > 400000 && shot->count(kSuggested, 40) > 2500;
    })) << (shot ? shot->file.string() : "no screenshot");
    testing::pressKey(w.window, GDK_KEY_Return);
    // The whole list is compared, so a second press or another button's action would fail as well.
    // The actions only take notes, which leaves the panel up for the check that follows.
    EXPECT_EQ(rig.actions, std::vector<std::string>{c.onReturn});
    // The hidden overlay takes no input: a page shown under it gets the clicks.
    w.tab->overlay().setShown(false);
    EXPECT_FALSE(gtk_widget_get_mapped(overlay.widget()));
  }
}

}  // namespace
}  // namespace qm::desktop

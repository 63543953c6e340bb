// The page bridge in the real engine: the fixture front-end on a stub at the
// server port, an outside site on another, the effects recorded.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/bridge/bridge_script.h"
#include "core/bridge/user_agent.h"
#include "tests/gtk/web_rig.h"
#include "tests/support/stdout_tee.h"
#include "tests/support/x_clipboard.h"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::PageWindow;
using testing::run_until;
using testing::WebRig;

// WebKit's web processes print the pages' console to the output they inherit;
// the tee must be in place before the first of them starts.
const bool kTee = [] {
  // This runs during static initialization, before main and so before any test can open a web
  // view; the constant exists only to trigger the call.
  testing::start_stdout_tee();
  return true;
}();

// The fixture holds no state of its own. Each test builds its own WebRig, so counts such as
// settingsShown and the contents of page.log start afresh and can be compared with absolute
// numbers.
class PageBridge : public ::testing::Test {
 protected:
  // gtk_init_check reports a missing display instead of ending the process, and a fatal failure in
  // SetUp keeps the test body from running without GTK.
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

  // A failed script is recorded without ending the test. Parsing has exceptions turned off, so
  // text that is not JSON becomes a discarded value, which equals no expected value and fails the
  // caller's comparison.
  json value(const ScriptResult& r) {
    EXPECT_TRUE(r.ok) << r.error;
    return json::parse(r.json, nullptr, false);
  }

  // The records of page.log, split at their starts.
  std::vector<std::string> records(const WebRig& rig) {
    std::vector<std::string> out;
    std::istringstream in(rig.logText());
    std::string line;
    while (std::getline(in, line)) {
      // A record starts at a non-empty line without leading space; indented and empty lines belong
      // to the record before them. Thus a "kind:" line followed by "  message: a b" and "  url:
      // ..." gives one entry. Continuation lines before any start are dropped.
      if (!line.starts_with(" ") && !line.empty()) {
        // getline strips the newline; putting it back lets tests match where a field ends.
        out.push_back(line + "\n");
      } else if (!out.empty()) {
        out.back() += line + "\n";
      }
    }
    return out;
  }

  // Waits until page.log holds a record containing `marker`.
  bool logged(const WebRig& rig, const std::string& marker) {
    // The log is read anew on every poll. The match is a plain substring, so a marker that must
    // not match a longer text has to include its own line end.
    return run_until([&] { return rig.logText().find(marker) != std::string::npos; });
  }
};

TEST_F(PageBridge, TheAppObjectHasExactlyItsFourFrozenMembersAndSurvivesReruns) {
  WebRig rig;
  auto page = rig.open(rig.site->origin() + "/");
  ASSERT_TRUE(page);
  WebView& web = *page->web;
  // Object.keys lists names in creation order, so this pins the order of the members as well as
  // their number.
  EXPECT_EQ(value(rig.eval(web, "Object.keys(window.__veldmarkApp)")),
            json({"version", "platform", "openSettings", "reportProblem"}));
  EXPECT_EQ(value(rig.eval(web, "window.__veldmarkApp.version")), std::string(AppInfo::version));
  EXPECT_EQ(value(rig.eval(web, "window.__veldmarkApp.platform")), "linux");
  EXPECT_EQ(value(rig.eval(web, "window.__veldmarkApp.platform")), std::string(bridge::kPlatform));
  // Assigning to a frozen property throws only in strict mode; without the directive the write
  // would be ignored silently and threw would stay false.
  EXPECT_EQ(value(rig.eval(web,
                           "'use strict'; const a = window.__veldmarkApp; let threw = false;"
                           "try { a.version = 'x'; } catch (e) { threw = true; }"
                           "[Object.isFrozen(a), threw, a.version === 'x']")),
            json({true, true, false}));
  // The script run again in the same document keeps the first object.
  rig.eval(web, "window.__first = window.__veldmarkApp; 0");
  // The second run carries a different version, so a script that replaced the existing object
  // would fail the identity check that follows.
  rig.eval(web, bridge::page_script("other"));
  EXPECT_EQ(value(rig.eval(web, "window.__veldmarkApp === window.__first")), true);
  // A history push keeps it; a reload brings a new one.
  rig.eval(web, "history.pushState(null, '', '/elsewhere?a=1'); 0");
  EXPECT_EQ(value(rig.eval(web, "window.__veldmarkApp === window.__first")), true);
  ASSERT_TRUE(rig.load(*page, rig.site->origin() + "/again"));
  // The new document has no __first; undefined inside an array becomes null in JSON, hence the
  // nullptr.
  EXPECT_EQ(value(rig.eval(web, "[typeof window.__veldmarkApp, window.__first]")),
            json({"object", nullptr}));
  // The user agent names the app.
  bool named = false;
  // Loading a page can cause several requests, so the one for /again is picked by path. If it
  // never arrived, named stays false and the test fails.
  for (const auto& request : rig.site->requests()) {
    if (request.path == "/again") {
      named = request.userAgent.ends_with(" Quillmere/" + std::string(AppInfo::version));
    }
  }
  EXPECT_TRUE(named);
}

TEST_F(PageBridge, AVersionWithQuotesBackslashesAndLineSeparatorsArrivesWhole) {
  // Quotes and backslashes would end or alter a script string literal if pasted in raw, and U+2028
  // and U+2029 count as line terminators in JavaScript source, so each needs escaping on the way
  // into the page.
  const std::string version = "1.0 \"q\" \\ \u2028 \u2029 \t end";
  WebRig rig(version);
  auto page = rig.open(rig.site->origin() + "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(value(rig.eval(*page->web, "window.__veldmarkApp.version")), version);
  // The user agent cannot carry such a version; it names a token made of it.
  ASSERT_FALSE(rig.site->requests().empty());
  EXPECT_TRUE(rig.site->requests().front().userAgent.ends_with(" Quillmere/" +
                                                               bridge::user_agent_version(version)))
      << rig.site->requests().front().userAgent;
}

TEST_F(PageBridge, CommandsResolveFromTheServerPortAndRejectElsewhere) {
  WebRig rig;
  auto page = rig.open(rig.site->origin() + "/");
  ASSERT_TRUE(page);
  // The clock starts before either command is sent, so the gap measured below also includes the
  // time openSettings takes.
  const auto sent = std::chrono::steady_clock::now();
  // The comparison with undefined is made in the page, because JSON has no way to carry undefined
  // back.
  EXPECT_EQ(value(rig.call(*page->web,
                           "const a = await window.__veldmarkApp.openSettings();"
                           "const b = await window.__veldmarkApp.reportProblem();"
                           "return [a === undefined, b === undefined];")),
            json({true, true}));
  EXPECT_EQ(rig.settingsShown, 1);
  // The promise may resolve before the report is shown, so the effect is waited for rather than
  // checked at once.
  ASSERT_TRUE(run_until([&] { return !rig.reportsShown.empty(); }));
  EXPECT_GE(rig.reportsShown.front() - sent, 250ms);
  EXPECT_EQ(rig.reportsShown.size(), 1u);

  // The same front-end on a port that is not the server's.
  testing::StubServer other(testing::fixtureFolder());
  ASSERT_TRUE(rig.load(*page, other.origin() + "/"));
  EXPECT_EQ(value(rig.call(*page->web,
                           "try { await window.__veldmarkApp.openSettings(); return 'resolved'; }"
                           "catch (e) { return [e instanceof Error, e.message]; }")),
            json({true, "not available"}));
  EXPECT_EQ(value(rig.call(*page->web,
                           "try { await navigator.clipboard.writeText('x'); return 'resolved'; }"
                           "catch (e) { return e.message; }")),
            "not available");
  // The count is still the one from the server's page, so the rejected call had no effect in the
  // app.
  EXPECT_EQ(rig.settingsShown, 1);
  EXPECT_TRUE(rig.copied.empty());
}

TEST_F(PageBridge, AnUploadPageThatPushesAnotherAddressStaysOut) {
  WebRig rig;
  auto page = rig.open(rig.site->origin() + "/workstream-files/t1/report.html");
  ASSERT_TRUE(page);
  // replaceState changes location without loading anything, and the first answer proves that it
  // did. The document still came from /workstream-files/ on the server's own origin, so the
  // refusals show that neither the origin nor the address now displayed is enough to be let in.
  EXPECT_EQ(value(rig.call(*page->web,
                           "history.replaceState(null, '', '/');"
                           "const answers = [location.pathname];"
                           "for (const call of [() => window.__veldmarkApp.openSettings(),"
                           "                    () => navigator.clipboard.writeText('x')]) {"
                           "  try { await call(); answers.push('resolved'); }"
                           "  catch (e) { answers.push(e.message); }"
                           "}"
                           "return answers;")),
            json({"/", "not available", "not available"}));
  EXPECT_EQ(rig.settingsShown, 0);
  EXPECT_TRUE(rig.copied.empty());
}

TEST_F(PageBridge, TheHandlerNameReachesTheAppFromTheTopDocumentWithTheBridgesAnswers) {
  WebRig rig;
  auto page = rig.open(rig.site->origin() + "/");
  ASSERT_TRUE(page);
  // Posting to the handler directly goes around the page script. An object with a string type is
  // looked up by name, so 'fly' gets "unknown request"; a bare string, an array and a numeric type
  // are refused earlier as "not available".
  EXPECT_EQ(value(rig.call(*page->web,
                           "const h = window.webkit.messageHandlers.veldmark;"
                           "const answers = [];"
                           "for (const m of [{type: 'openSettings'}, {type: 'fly'}, 'copy', [1],"
                           "                 {type: 3}]) {"
                           "  try { answers.push(await h.postMessage(m)); }"
                           "  catch (e) { answers.push(e.message); }"
                           "}"
                           "return answers;")),
            json({true, "unknown request", "not available", "not available", "not available"}));
  EXPECT_EQ(rig.settingsShown, 1);
}

TEST_F(PageBridge, WriteTextPutsTheNumbersTextWhereAnotherProgramReadsIt) {
  WebRig rig;
  auto page = rig.open(rig.site->origin() + "/");
  ASSERT_TRUE(page);
  // The number 42 must reach the app as the text "42". The typeof check shows that taking over
  // writeText leaves readText in place.
  EXPECT_EQ(value(rig.call(*page->web,
                           "const r = await navigator.clipboard.writeText(42);"
                           "return [r === undefined, typeof navigator.clipboard.readText];")),
            json({true, "function"}));
  EXPECT_EQ(rig.copied, std::vector<std::string>{"42"});
  // On X11 the program that owns the clipboard must answer each request for its contents. Blocking
  // on the future here would stop this process from answering, so the future is polled with a zero
  // wait while run_until keeps events moving.
  auto reading = testing::read_clipboard_elsewhere();
  ASSERT_TRUE(run_until(
      [&] { return reading.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(reading.get(), std::optional<std::string>("42"));
}

TEST_F(PageBridge, ConsoleErrorsReachThePageLogAndTheConsoleBoth) {
  WebRig rig;
  auto page = rig.open("");
  // The setting is switched on before the page that logs is loaded.
  webkit_settings_set_enable_write_console_messages_to_stdout(
      webkit_web_view_get_settings(page->web->view()), TRUE);
  ASSERT_TRUE(rig.load(*page, rig.site->origin() + "/r/x"));
  // The nested functions give the error's stack more than one frame to record.
  rig.eval(*page->web,
           "(function outer() { (function inner() { console.error('a', new Error('b')); })(); })();"
           "0");
  ASSERT_TRUE(logged(rig, "message: a b"));
  const auto all = records(rig);
  ASSERT_EQ(all.size(), 1u);
  const std::string& record = all[0];
  // The log joins the arguments using the error's bare message, "a b", whereas the engine's own
  // console output checked below reads "a Error: b".
  EXPECT_NE(record.find(" kind: console.error\n  message: a b\n  url: " + rig.site->origin() +
                        "/r/x\n  stack: "),
            std::string::npos)
      << record;
  // The stack has several frames, each on a continuation line.
  EXPECT_NE(record.find("\n    "), std::string::npos) << record;
  EXPECT_TRUE(run_until([] {
    return testing::tee_output().find("CONSOLE ERROR a Error: b") != std::string::npos;
  })) << "the page's console output was not printed";
}

TEST_F(PageBridge, ForwardingIsCutBudgetedPerDocumentAndSkipsHarmlessErrors) {
  WebRig rig;
  auto page = rig.open(rig.site->origin() + "/");
  ASSERT_TRUE(page);
  WebView& web = *page->web;
  rig.eval(web, "window.fixtureTriggers.longText(); 0");
  ASSERT_TRUE(run_until([&] { return records(rig).size() == 1; }));
  {
    // Each limit is checked from both sides: a run of exactly 2000 characters ending its line must
    // be present, and a run of 2001 absent. The stack is checked the same way at 4000.
    const std::string record = records(rig)[0];
    EXPECT_NE(record.find("message: " + std::string(2000, 'x') + "\n"), std::string::npos);
    EXPECT_EQ(record.find(std::string(2001, 'x')), std::string::npos);
    EXPECT_NE(record.find("stack: " + std::string(4000, 's') + "\n"), std::string::npos);
    EXPECT_EQ(record.find(std::string(4001, 's')), std::string::npos);
  }

  // The harmless ones are seen by the page and forwarded by nobody; the marker
  // after them shows the bridge had its turn.
  rig.eval(web, "window.fixtureTriggers.resizeLoop(); window.fixtureTriggers.abortFetch(); 0");
  // Both errors arise asynchronously, so the test waits until the page itself has seen them;
  // otherwise their absence from the log would prove nothing.
  ASSERT_TRUE(run_until([&] {
    const auto seen = rig.eval(web, "window.fixtureSeen.join('|')").json;
    return seen.find("ResizeObserver loop") != std::string::npos &&
           seen.find("AbortError") != std::string::npos;
  }));
  rig.eval(web, "window.fixtureTriggers.reject(); 0");
  ASSERT_TRUE(logged(rig, "fixture rejection"));
  rig.eval(web, "console.error('marker one'); 0");
  ASSERT_TRUE(logged(rig, "marker one"));
  auto all = records(rig);
  // The three are the long text, the rejection and the marker, in that order.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_NE(all[1].find("kind: unhandled rejection\n  message: fixture rejection\n"),
            std::string::npos)
      << all[1];
  EXPECT_EQ(rig.logText().find("ResizeObserver"), std::string::npos);
  EXPECT_EQ(rig.logText().find("Abort"), std::string::npos);

  // 3 so far; a burst of 150 fills the budget of 100 and no more.
  rig.eval(web, "window.fixtureTriggers.errorBurst(150); 0");
  // Three of the 100 are used, leaving 97. The burst counts from 0, so "burst 96" is the last one
  // that fits and "burst 97" must never appear.
  ASSERT_TRUE(logged(rig, "burst 96\n"));
  rig.eval(web, "console.error('after the budget'); 0");
  // A reload forwards again; its first record comes after everything before.
  ASSERT_TRUE(rig.load(*page, rig.site->origin() + "/"));
  rig.eval(web, "console.error('after the reload'); 0");
  ASSERT_TRUE(logged(rig, "after the reload"));
  all = records(rig);
  // That makes 100 records from the first document and one from the reloaded one, which starts
  // with a budget of its own.
  EXPECT_EQ(all.size(), 101u);
  EXPECT_EQ(rig.logText().find("burst 97"), std::string::npos);
  EXPECT_EQ(rig.logText().find("after the budget"), std::string::npos);
}

TEST_F(PageBridge, AnOutsideFrameFindsNoBridgeAndTouchesNothing) {
  WebRig rig;
  auto page = rig.open(rig.site->origin() + "/");
  ASSERT_TRUE(page);
  WebView& web = *page->web;
  ASSERT_TRUE(
      run_until([&] { return rig.eval(web, "window.fixtureFrameReports.length").json == "1"; }));
  // The frame's report is itself JSON text held in a string: value() decodes the outer string and
  // the second parse reads the object inside it.
  const json report =
      json::parse(value(rig.eval(web, "window.fixtureFrameReports[0]")).get<std::string>());
  EXPECT_EQ(report["app"], "undefined");
  EXPECT_EQ(report["webkit"], "undefined");
  EXPECT_EQ(report["handler"], false);
  EXPECT_EQ(report["parent"], "blocked");
  // The outside site served the frame, so it ran; the page's own error after it
  // shows that whatever the frame sent had its chance to arrive.
  rig.eval(web, "console.error('top marker'); 0");
  ASSERT_TRUE(logged(rig, "top marker"));
  // The single record is the top marker, so nothing from the frame was logged.
  EXPECT_EQ(records(rig).size(), 1u);
  EXPECT_EQ(rig.logText().find("outside"), std::string::npos);
  EXPECT_TRUE(rig.copied.empty());
  EXPECT_EQ(rig.settingsShown, 0);
  EXPECT_TRUE(rig.reportsShown.empty());
}

// One launch of the app's web side over a data folder, as a child process of
// the test below: the bridge, two views in turn on one page, local storage
// written or read. Skipped when run on its own.
TEST(PageBridgeStorageLaunch, OneLaunch) {
  const char* step = std::getenv("QM_STORAGE_STEP");
  // The parent sets the three variables together, so once the step is present the folder and the
  // address are too.
  if (!step) GTEST_SKIP() << "a child step of LocalStorageOutlivesViewsAndRestarts";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const std::filesystem::path folder = std::getenv("QM_STORAGE_FOLDER");
  const std::string url = std::getenv("QM_STORAGE_URL");
  WebBridge::Setup setup;
  setup.dataFolder = folder / "support/webkit";
  setup.cacheFolder = folder / "caches/webkit";
  setup.version = "test";
  // The bridge is declared outside the loop, so both views share it and are gone before it is
  // destroyed.
  WebBridge bridge(std::move(setup));
  std::string found;
  const std::string first =
      std::string(step) == "write" ? "localStorage.setItem('kept', 'yes'); 'written'" : "0";
  // Each script runs in a fresh window and view. String() turns a missing item into the text
  // "null", so a lost value shows in the result.
  for (const std::string& script : {first, std::string("String(localStorage.getItem('kept'))")}) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto web = std::make_unique<WebView>(bridge);
    gtk_container_add(GTK_CONTAINER(window), web->widget());
    gtk_widget_show_all(window);
    bool finished = false;
    // The callback is attached before the load starts so that the finish event cannot be missed.
    // It refers to a local of this iteration, which the view does not outlive.
    web->signals.loadChanged = [&](int event) {
      finished = finished || event == WEBKIT_LOAD_FINISHED;
    };
    webkit_web_view_load_uri(web->view(), url.c_str());
    ASSERT_TRUE(run_until([&] { return finished; }));
    std::optional<ScriptResult> result;
    web->evaluate(script, [&](ScriptResult r) { result = r; });
    ASSERT_TRUE(run_until([&] { return result.has_value(); }));
    // The raw JSON is kept, quotes included, so a writing launch yields "written" and "yes", each
    // in quotes and followed by a space.
    found += result->json + " ";
    web.reset();
    gtk_widget_destroy(window);
  }
  // The answer goes through a file because the child's output also carries the test runner's text.
  // A failed assertion above returns before this line, leaving no file for the parent to find.
  qm::testing::write_file(folder / (std::string(step) + ".result"), found);
}

TEST_F(PageBridge, LocalStorageOutlivesViewsAndRestartsInsideTheDataFolder) {
  qm::testing::TempDir data;
  // Local storage is kept per origin, port included, so one server must serve both launches for
  // the second to find what the first stored.
  testing::StubServer site(testing::fixtureFolder());
  // The child is this same executable, reached through the parent's process id; /proc/self would
  // name whichever process resolves it, not the test.
  auto launch = [&](const std::string& step) {
    // The child runs one test by name: a shard of this run's would run none.
    const std::string command =
        "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX QM_STORAGE_STEP=" + step + " QM_STORAGE_FOLDER=" + qm::testing::shell_quote(data.path()) +
        " QM_STORAGE_URL=" + site.origin() + "/ /proc/" + std::to_string(getpid()) +
        "/exe --gtest_filter=PageBridgeStorageLaunch.OneLaunch";
    const auto run = qm::testing::run_shell(command);
    // A lambda that returns a value cannot use the fatal ASSERT form. A child that left no result
    // yields "(none)", which then fails the caller's comparison.
    EXPECT_EQ(run.exit_code, 0) << run.out;
    std::error_code ec;
    return std::filesystem::exists(data / (step + ".result"), ec)
               ? qm::testing::read_file(data / (step + ".result"))
               : std::string("(none)");
  };
  // The second view of the first launch already finds it; so does the next launch.
  EXPECT_EQ(launch("write"), "\"written\" \"yes\" ");
  EXPECT_EQ(launch("read"), "0 \"yes\" ");
  bool stored = false;
  // Finding a regular file here shows that the engine wrote inside the given data folder; empty
  // directories alone would not count.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data / "support/webkit")) {
    stored = stored || entry.is_regular_file();
  }
  EXPECT_TRUE(stored);
}

}  // namespace
}  // namespace qm::desktop

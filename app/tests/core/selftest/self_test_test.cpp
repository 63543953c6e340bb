// The self-test's run over a fake app on the virtual clock: the checks, their
// order and details, the server-start loop and its ends, the page list, the
// live edit against a real file, the clipboard round trip, and report.json.
#include "core/selftest/self_test.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/runtime/executor.h"
#include "core/selftest/self_test_options.h"
#include "core/selftest/self_test_scripts.h"
#include "core/platform/test_hooks.h"
#include "support/temp_dir.h"
#include "tests/core/support/support.h"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Binary mode keeps the bytes as they are on disk, so the report text can be compared exactly. A
// file that cannot be opened reads as an empty string, and report() then throws from Json::parse.
std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces what the file held. The temporary stream closes at the end of the statement, so the
// bytes are on disk on return. It does not make missing folders.
void touch(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// A page that behaves: it renders, has the bridge, counts each click once,
// follows navigation, shows `text`, writes the clipboard and has no errors.
// Each answer comes back one posted job later, as the engine's would.
class FakeBrowser final : public SelfTestBrowser {
 public:
  FakeBrowser(std::shared_ptr<ManualExecutor> exec, std::optional<std::string>& clipboard)
      : exec_(std::move(exec)), clipboard_(clipboard) {}

  void navigate(const std::string& url) override {
    calls.push_back("navigate " + url);
    location = url.substr(url.find('/', std::string("http://").size()));
  }
  void evaluate(const std::string& script, Value done) override {
    scripts.push_back(script);
    // A silent script differs from a failing one: a failing script still answers, with nullopt,
    // while this one leaves the caller waiting until its own time limit.
    // AStuckPageCannotHoldTheRun relies on that.
    if (silentTo == script) {
      held.push_back(std::move(done));  // never called, never dropped
      return;
    }
    answerLater(script, Json::object(), std::move(done));
  }
  void callAsync(const std::string& body, const Json& args, Value done) override {
    scripts.push_back(body);
    answerLater(body, args, std::move(done));
  }
  void pictureOfPage(const std::filesystem::path& file, std::function<void()> done) override {
    calls.push_back("page picture " + file.filename().string());
    // The file is written before the callback is posted, so it exists by the time the run goes on.
    touch(file, "png");
    exec_->post(std::move(done));
  }
  void pictureOfWindow(const std::filesystem::path& file, std::function<void()> done) override {
    calls.push_back("window picture " + file.filename().string());
    touch(file, "png");
    exec_->post(std::move(done));
  }
  void bringForward() override { calls.push_back("forward"); }
  void click(double x, double y) override {
    calls.push_back("click " + std::to_string(int(x)) + "," + std::to_string(int(y)));
    // With no delay the counter moves inside this call. With one it moves when the virtual clock
    // gets there, so scripts asked in between still see the old count. The posted job holds a bare
    // pointer to this browser, which must still exist when the job runs.
    if (clickDelay.count() == 0) {
      clicks += clicksPerClick;
      return;
    }
    exec_->postAfter(clickDelay, [this] { clicks += clicksPerClick; });
  }

  // The page's answer to one script; nothing means an error.
  std::optional<Json> answer(const std::string& s, const Json& args) {
    // answerLater has already asked the override once for the same script, so an override must
    // give the same answer both times and should not count its calls.
    if (override) {
      if (auto a = override(s); a) return *a;
    }
    if (s == selftest::kHomeReady) return true;
    if (s == selftest::bridgeProbe()) return true;
    if (s == selftest::clickScript()) return Json::array({300, 400});
    // The raw count lets the run tell one click from two, while kClickCounted below turns true at
    // the first click and stays true.
    if (s == selftest::kClickReadBack) return clicks;
    if (s == selftest::kClickCounted) return clicks >= 1;
    if (s == selftest::kErrorReadBack) return errors;
    if (s == selftest::kClipboardWrite) {
      // This writes through to the clipboard member of FakeApp, so a later readClipboard finds the
      // text there, as it would on a real desktop. A call without a "text" argument throws.
      clipboard_ = args.at("text").get<std::string>();
      return true;
    }
    // The test for a prefix is rfind(..., 0) == 0. What follows the prefix must equal the current
    // location as a quoted JSON literal: at /b, the script has to end in "/b" with its quotes.
    const std::string nav = "location.pathname + location.search === ";
    if (s.rfind(nav, 0) == 0) return s.substr(nav.size()) == selftest::jsonLiteral(location);
    const std::string path = "location.pathname === ";
    if (s.rfind(path, 0) == 0) return s.substr(path.size()) == selftest::jsonLiteral(location);
    const std::string includes = "document.body.innerText.includes(";
    if (s.rfind(includes, 0) == 0) {
      // The live file is read again at each question, so a line appended during the run shows up
      // in the next answer without any navigation.
      std::string shown = text + (liveFile ? slurp(*liveFile) : std::string());
      // Cuts off the prefix and the closing parenthesis. From
      // document.body.innerText.includes("x|y") this leaves the quoted literal "x|y", which
      // Json::parse turns back into the bare text x|y.
      std::string literal = s.substr(includes.size(), s.size() - includes.size() - 1);
      return shown.find(Json::parse(literal).get<std::string>()) != std::string::npos;
    }
    // A script the fake does not know fails, so a change to a script's wording shows up as a
    // failed check instead of passing unnoticed.
    return std::nullopt;
  }

  // Browser actions and scripts are logged apart, each in the order they came. A test can
  // therefore compare the whole of calls without listing the scripts evaluated in between.
  std::vector<std::string> calls, scripts;
  std::string location = "/";
  std::string text = "home page";
  std::optional<std::filesystem::path> liveFile;  // its contents are shown too
  Json errors = Json::array();
  int clicks = 0;
  int clicksPerClick = 1;
  // How long a click takes to reach the page's counter (virtual time).
  std::chrono::milliseconds clickDelay{0};
  std::string silentTo;
  std::vector<Value> held;
  // Replaces the answer to the scripts it returns a value for; a value that
  // holds nothing makes the script fail.
  std::function<std::optional<std::optional<Json>>(const std::string&)> override;

 private:
  // The answer is worked out now and delivered by a later job. A click that lands between the two
  // is not in this answer, and the caller has to ask again to see it.
  void answerLater(const std::string& s, const Json& args, Value done) {
    if (override) {
      // The outer optional says that the override handles this script, and an empty inner one says
      // that the script fails. An empty outer one falls through to the normal answer.
      if (auto a = override(s); a && !*a) {
        exec_->post([done] { done(std::nullopt); });
        return;
      }
    }
    std::optional<Json> value = answer(s, args);
    exec_->post([done, value] { done(value); });
  }
  std::shared_ptr<ManualExecutor> exec_;
  std::optional<std::string>& clipboard_;
};

class FakeSettings final : public SelfTestWindow {
 public:
  int width() const override { return w; }
  int height() const override { return h; }
  void picture(const std::filesystem::path& file, std::function<void()> done) override {
    touch(file, "png");
    // Calls back at once, inside the call, unlike the browser's pictures, which come back through
    // the executor. The run therefore meets both kinds of completion.
    done();
  }
  void close() override { closed = true; }
  // These become the "620x560" of the settings check. A test that narrows w to 499 makes that
  // check fail with the height unchanged.
  int w = 620, h = 560;
  bool closed = false;
};

class FakeApp final : public SelfTestApp {
 public:
  explicit FakeApp(std::shared_ptr<ManualExecutor> exec) : exec_(exec) {
    // The browser keeps a reference to clipboard, a member declared after it. Creating the browser
    // in the constructor body means that member already exists.
    browser = std::make_shared<FakeBrowser>(exec, clipboard);
  }
  ServerPhase phase() const override { return phaseNow; }
  std::string summary() const override { return phaseNow.summary(4545); }
  std::int64_t port() const override { return 4545; }
  std::string failureMessage(const ServerFailure& f) const override {
    // Built from the failure's tag, so damaged data gives "message of failed:damaged-data".
    // Finding that text in the report proves that the detail came through this method.
    return "message of " + ServerPhase::failed(f).tag();
  }
  std::shared_ptr<SelfTestBrowser> lastBrowser() override { return hasBrowser ? browser : nullptr; }
  void showSettings() override { settingsShown = true; }
  std::shared_ptr<SelfTestWindow> settingsWindow() override {
    // Null until showSettings has been called, and null for good when settingsOpens is false,
    // which plays a window that never appears.
    return settingsShown && settingsOpens ? settings : nullptr;
  }
  void readClipboard(std::function<void(std::optional<std::string>)> done) override {
    // Copies the clipboard when the read is requested, so a write made before the job runs does
    // not change the result.
    exec_->post([done, c = clipboard] { done(c); });
  }
  void resetClipboard(const std::optional<std::string>& text) override {
    clipboardResets.push_back(text);
    clipboard = text;
  }
  void log(const std::string& line) override { lines.push_back(line); }
  // Counted and not just flagged, so that finish() can tell a second quit from a single one.
  void quit() override { ++quits; }

  // The server is up from the start unless a test replaces the phase. The values 1.2.3, 3 and rt
  // come back as version, repos and runtime in the report's health object.
  ServerPhase phaseNow =
      ServerPhase::running(ServerHealth{true, "1.2.3", 3, "rt", {}, {}, {}, {}, {}, {}, {}});
  std::shared_ptr<FakeBrowser> browser;
  std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
  bool hasBrowser = true, settingsShown = false, settingsOpens = true;
  // Starts with a text of its own, so a run that leaves its test text behind, or clears the
  // clipboard, can be seen at the end.
  std::optional<std::string> clipboard = "kept";
  std::vector<std::optional<std::string>> clipboardResets;
  std::vector<std::string> lines;
  int quits = 0;

 private:
  std::shared_ptr<ManualExecutor> exec_;
};

// Everything one run needs. Member order matters: dir comes before the options built from it, and
// exec before the app that shares it. Destruction goes the other way, so the task goes first, then
// the SelfTest, and the app they work on after them. Set up app and options before start().
struct Rig {
  qm::testing::TempDir dir;
  std::shared_ptr<ManualExecutor> exec = ManualExecutor::create();
  FakeApp app{exec};
  // Nothing here creates the "out" folder, and the fakes' file streams cannot, so the pictures the
  // tests look for exist only if the run makes the folder itself.
  SelfTestOptions options{dir / "out", {}, {}};
  std::unique_ptr<SelfTest> test;
  Task<void> task;

  // Separate from finish() so that a test can step the clock and change the app in the middle of a
  // run, as the failed server case does.
  void start() {
    test = std::make_unique<SelfTest>(exec, app, options);
    task = spawn<void>(exec, test->run());
  }
  // Runs the whole run on the virtual clock; it never takes ten virtual minutes.
  void finish() {
    if (!test) start();
    // 12000 steps of 50 ms are 600 s, the ten virtual minutes. The loop needs both the finished
    // task and the quit, and the bound turns a run that hangs into a failed assertion below.
    for (int i = 0; i < 12000 && !(task.done() && app.quits > 0); ++i) exec->advance(50ms);
    // An ASSERT in a helper leaves just this helper. The calling test carries on to its own
    // expectations after a failure here.
    ASSERT_TRUE(task.done());
    ASSERT_EQ(app.quits, 1);
  }
  // Reads the file afresh at each call, so it is valid only once the run has written report.json.
  Json report() const { return Json::parse(slurp(options.outputDir / "report.json")); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // The parsed report needs a name: looping straight over report()["checks"] would walk an
    // element of a temporary that is already gone.
    const Json r = report();
    for (const Json& c : r["checks"]) out.push_back(c["name"]);
    return out;
  }
  Json checkNamed(const std::string& name) const {
    const Json r = report();
    for (const Json& c : r["checks"])
      if (c["name"] == name) return c;
    // Becomes a JSON null, so a check that was never recorded differs from any recorded one.
    return nullptr;
  }
};

// The checks of a plain run, in the order they are recorded. Those for the page list or the live
// edit, when asked for, begin at index 4, right after the click, and push the clipboard check
// back.
const std::vector<std::string> kAllNames = {"server starts",
                                            "home page renders",
                                            "app bridge is present",
                                            "a click in the window reaches the page",
                                            "clipboard write after an await",
                                            "settings window opens",
                                            "no page errors"};

// The reference run: nothing is changed in the rig, so the seven default checks must pass and the
// optional ones must not appear.
TEST(SelfTestRun, FullRunRecordsEveryCheckInOrderAndWritesTheReport) {
  Rig rig;
  rig.finish();
  const Json report = rig.report();
  EXPECT_EQ(rig.names(), kAllNames);
  EXPECT_EQ(report["passed"], true);
  for (const Json& c : report["checks"]) EXPECT_EQ(c["ok"], true) << c.dump();

  // Detail shapes.
  const Json& checks = report["checks"];
  // The escapes C2 B7 are the UTF-8 bytes of the middle dot. The space after them also ends the
  // escape, since a hex digit there would be read as part of it.
  EXPECT_EQ(checks[0]["detail"]["summary"], "Running on localhost:4545 \xC2\xB7 3 repos");
  EXPECT_TRUE(checks[0]["detail"]["ms"].is_number_integer());
  // Exactly ms and summary; a further key would fail here.
  EXPECT_EQ(checks[0]["detail"].size(), 2u);
  EXPECT_EQ(checks[1]["detail"].size(), 1u);
  EXPECT_TRUE(checks[1]["detail"]["ms"].is_number_integer());
  EXPECT_FALSE(checks[2].contains("detail"));
  // The extra parentheses are needed because the preprocessor splits macro arguments at commas
  // inside braces.
  EXPECT_EQ(checks[3]["detail"], (Json{{"clicks", 1}}));
  EXPECT_FALSE(checks[4].contains("detail"));
  EXPECT_EQ(checks[5]["detail"], (Json{{"size", "620x560"}}));
  // A page without errors still gets a detail, the empty array, whereas the bridge and clipboard
  // checks have no detail key at all.
  EXPECT_EQ(checks[6]["detail"], Json::array());
  EXPECT_EQ(report["health"], (Json{{"version", "1.2.3"}, {"runtime", "rt"}, {"repos", 3}}));
  // Home waits, then 1.5 s, 0.3 s + 0.5 s of the click, 0.7 s of the settings.
  EXPECT_GE(report["total_ms"].get<int>(), 3000);

  // Pretty, keys sorted at every level.
  const std::string text = slurp(rig.options.outputDir / "report.json");
  // The library's default object type keeps its keys sorted, so parsing the file and dumping it
  // with an indent of 2 must give back the same bytes, plus the final newline.
  EXPECT_EQ(text, report.dump(2) + "\n");
  EXPECT_LT(text.find("\"checks\""), text.find("\"health\""));
  EXPECT_LT(text.find("\"health\""), text.find("\"passed\""));
  EXPECT_LT(text.find("\"passed\""), text.find("\"total_ms\""));
  EXPECT_LT(text.find("\"detail\""), text.find("\"name\""));

  EXPECT_TRUE(std::filesystem::exists(rig.options.outputDir / "home.png"));
  EXPECT_TRUE(std::filesystem::exists(rig.options.outputDir / "settings.png"));
  EXPECT_FALSE(std::filesystem::exists(rig.options.outputDir / "view-1.png"));
  EXPECT_TRUE(rig.app.settings->closed);

  // The click went to the middle of the probe's button after bringing it forward.
  const auto& calls = rig.app.browser->calls;
  auto forward = std::find(calls.begin(), calls.end(), "forward");
  ASSERT_NE(forward, calls.end());
  // 300,400 is the fake's answer to clickScript, so the run must carry the point from that answer
  // to the click, with no other browser call in between.
  EXPECT_EQ(*(forward + 1), "click 300,400");

  // The clipboard was given back its text.
  EXPECT_EQ(rig.app.clipboard, "kept");

  ASSERT_EQ(rig.app.lines.size(), kAllNames.size());
  // The separating space stays even without a detail, and "ok" is padded to the width of "FAIL" so
  // that the names line up.
  EXPECT_EQ(rig.app.lines[2], "self-test: ok   app bridge is present ");
  EXPECT_EQ(rig.app.lines[3],
            "self-test: ok   a click in the window reaches the page {\"clicks\":1}");
}

// Runs the whole self-test once per case. A lost click and a doubled one must both fail, and the
// count in the detail must say which it was.
TEST(SelfTestRun, OnlyExactlyOneCountedClickPasses) {
  struct Case {
    const char* name;
    int perClick;
    bool scriptFails;
    std::int64_t clicks;
    std::chrono::milliseconds delay{0};
  };
  // A count of -1 means that the probe failed, which keeps it apart from 0, a click that never
  // arrived. The 3 s delays outlast the fixed pauses around the click, so a run that read the
  // counter right after them would see 0 for both late cases.
  for (const Case& c : std::vector<Case>{{"probe fails", 1, true, -1},
                                         {"lost", 0, false, 0},
                                         {"once", 1, false, 1},
                                         {"twice", 2, false, 2},
                                         {"once, late on a loaded machine", 1, false, 1, 3s},
                                         {"twice, late", 2, false, 2, 3s}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.app.browser->clicksPerClick = c.perClick;
    rig.app.browser->clickDelay = c.delay;
    if (c.scriptFails)
      rig.app.browser->override = [](const std::string& s) -> std::optional<std::optional<Json>> {
        // Handled, but with no value: the script fails. A plain nullopt here would mean "not
        // handled" and the fake would answer as usual.
        if (s == selftest::clickScript()) return std::optional<Json>();
        return std::nullopt;
      };
    rig.finish();
    const Json check = rig.checkNamed("a click in the window reaches the page");
    EXPECT_EQ(check["ok"], c.clicks == 1);
    EXPECT_EQ(check["detail"], (Json{{"clicks", c.clicks}}));
    // The other checks pass in all six cases, so the overall result follows this one check.
    EXPECT_EQ(rig.report()["passed"], c.clicks == 1);
  }
}

TEST(SelfTestRun, ServerStartEnds) {
  // Starting for ever: the loop gives up at 90 s.
  {
    Rig rig;
    rig.app.phaseNow = ServerPhase::starting("Starting");
    rig.finish();
    EXPECT_EQ(rig.names(), std::vector<std::string>{"server starts"});
    const Json check = rig.report()["checks"][0];
    EXPECT_EQ(check["ok"], false);
    EXPECT_GE(check["detail"]["ms"].get<int>(), 90000);
    // The loop looks at intervals and the clock moves in 50 ms steps, so a little more than 90 s
    // is allowed, but under 200 ms more.
    EXPECT_LT(check["detail"]["ms"].get<int>(), 90200);
    EXPECT_EQ(check["detail"]["summary"], rig.app.summary());
    EXPECT_FALSE(rig.report().contains("total_ms"));
    EXPECT_FALSE(rig.report().contains("health"));
    EXPECT_EQ(rig.report()["passed"], false);
  }
  // Failed after a while: its message, nothing else.
  {
    Rig rig;
    rig.app.phaseNow = ServerPhase::starting("Starting");
    rig.start();
    // Lets the run wait for two virtual seconds while the server is still starting, so the failure
    // is met inside the loop and not at its first look. finish() then carries on with the same
    // run.
    rig.exec->advance(2s);
    rig.app.phaseNow = ServerPhase::failed(ServerFailure::damagedData());
    rig.finish();
    // Comparing the whole array also proves that no further check was recorded after the failure.
    EXPECT_EQ(
        rig.report()["checks"],
        Json::parse(
            R"([{"name":"server starts","ok":false,"detail":"message of failed:damaged-data"}])"));
    EXPECT_EQ(rig.app.lines, std::vector<std::string>{
                                 "self-test: FAIL server starts message of failed:damaged-data"});
  }
  // Port conflict: a picture of the window with its overlay, then the summary.
  {
    Rig rig;
    rig.app.phaseNow = ServerPhase::conflict(std::nullopt);
    rig.finish();
    EXPECT_EQ(rig.report()["checks"][0]["detail"], "port conflict: Port 4545 is in use");
    // Comparing the complete list shows that there was no navigation, click or page picture, just
    // the one picture of the window.
    EXPECT_EQ(rig.app.browser->calls,
              std::vector<std::string>{"window picture conflict-overlay.png"});
    EXPECT_TRUE(std::filesystem::exists(rig.options.outputDir / "conflict-overlay.png"));
  }
  // Running but no window: no page was tested, so it does not pass.
  {
    Rig rig;
    rig.app.hasBrowser = false;
    rig.finish();
    EXPECT_EQ(rig.names(), (std::vector<std::string>{"server starts", "a browser window is open"}));
    EXPECT_EQ(rig.report()["passed"], false);
    EXPECT_FALSE(rig.report().contains("health"));
    EXPECT_FALSE(rig.report().contains("total_ms"));
  }
}

// A list with blanks, extra bars and entries that cannot be visited, to show that a bad entry
// fails its own check and the run still goes on to the last one.
TEST(SelfTestRun, PagePathsTakeChecksAndNumberedPictures) {
  Rig rig;
  // Blank entries between commas vanish, which leaves five: /a, /b with the text x|y, /c after its
  // leading bar is dropped, a lone bar without a path, and nope without a leading slash.
  rig.options.pages = selfTestPages(",/a,,/b|x|y,|/c,|,nope,");
  rig.app.browser->text = "here is x|y";
  rig.finish();
  const std::vector<std::string> names = rig.names();
  const std::vector<std::string> pages(names.begin() + 4, names.begin() + 9);
  EXPECT_EQ(pages,
            (std::vector<std::string>{"navigates to /a", "/b shows \"x|y\"", "navigates to /c",
                                      "navigates to |", "navigates to nope"}));
  // The first three entries are real paths and pass. The lone bar and nope are still recorded, as
  // failures.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(rig.report()["checks"][4 + i]["ok"], i < 3) << i;
  EXPECT_EQ(names.back(), "no page errors");
  for (const char* f : {"view-1.png", "view-2.png", "view-3.png"})
    EXPECT_TRUE(std::filesystem::exists(rig.options.outputDir / f)) << f;
  // The two failing entries leave no picture, so the numbering stops at 3.
  EXPECT_FALSE(std::filesystem::exists(rig.options.outputDir / "view-4.png"));
  // Conditions embed the path and text as JSON string literals.
  const auto& s = rig.app.browser->scripts;
  EXPECT_NE(std::find(s.begin(), s.end(), "location.pathname + location.search === \"/b\""),
            s.end());
  EXPECT_NE(std::find(s.begin(), s.end(), "document.body.innerText.includes(\"x|y\")"), s.end());
  EXPECT_NE(std::find(rig.app.browser->calls.begin(), rig.app.browser->calls.end(),
                      "navigate http://localhost:4545/c"),
            rig.app.browser->calls.end());
}

TEST(SelfTestRun, PageThatRewritesItsQueryFailsAndTextIsCheckedAfterArrival) {
  Rig rig;
  rig.options.pages = selfTestPages("/q?b=1&a=2,/t|missing");
  rig.app.browser->override = [&](const std::string& s) -> std::optional<std::optional<Json>> {
    // The page answers here, but with false, as if its address never became the one asked for.
    // That is not the same as a script that fails.
    if (s == "location.pathname + location.search === \"/q?b=1&a=2\"")
      return std::optional<Json>(false);
    return std::nullopt;
  };
  rig.start();
  rig.finish();
  EXPECT_EQ(rig.checkNamed("navigates to /q?b=1&a=2")["ok"], false);
  // Here the fake does arrive at /t, but its text is "home page", so it is the text condition that
  // fails.
  EXPECT_EQ(rig.checkNamed("/t shows \"missing\"")["ok"], false);
}

TEST(SelfTestRun, LiveEditAppendsToAnExistingFileAndWaitsForThePage) {
  // Shown by the page: passes, the marker line stays in the file.
  {
    Rig rig;
    const auto file = rig.dir / "watched.js";
    touch(file, "let a = 1;");
    rig.options.liveEdit = selfTestLiveEdit(file.string() + "|/live?x=1");
    // Ties the fake page to the file on disk, so the marker appears in the page as soon as the run
    // has appended it.
    rig.app.browser->liveFile = file;
    rig.finish();
    const Json check = rig.checkNamed("an edit on disk appears in the open page");
    EXPECT_EQ(check["ok"], true);
    EXPECT_TRUE(check["detail"]["ms"].is_number_integer());
    const std::string text = slurp(file);
    // The file had no newline at its end, so the run must add one first; otherwise the marker
    // comment would stick to the last line of code.
    EXPECT_EQ(text.rfind("let a = 1;\n// live_edit_", 0), 0u) << text;
    EXPECT_EQ(text.back(), '\n');
    EXPECT_TRUE(std::filesystem::exists(rig.options.outputDir / "live-edit.png"));
    EXPECT_EQ(rig.names()[4], "an edit on disk appears in the open page");
  }
  // A file that is not there is not made; the check fails after 15 s.
  {
    Rig rig;
    const auto file = rig.dir / "absent.js";
    rig.options.liveEdit = selfTestLiveEdit(file.string() + "|/live");
    rig.finish();
    const Json check = rig.checkNamed("an edit on disk appears in the open page");
    EXPECT_EQ(check["ok"], false);
    // The page never shows the marker, so the check uses up its whole wait before it fails.
    EXPECT_GE(check["detail"]["ms"].get<int>(), 15000);
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

TEST(SelfTestOptionsParse, PathsAndLiveEditSplitAsWritten) {
  // Each expected page lists the entry as written, its path and its text. The first bar after the
  // path splits it, so /b|x|y gives /b and x|y, and a bar in front of a path is dropped.
  EXPECT_EQ(
      selfTestPages(",/a,,/b|x|y,|/c,"),
      (std::vector<SelfTestPage>{{"/a", "/a", {}}, {"/b|x|y", "/b", "x|y"}, {"|/c", "/c", {}}}));
  // A bar with nothing after it gives no text. Blanks are not trimmed, so the second entry has a
  // single space as its path.
  EXPECT_EQ(selfTestPages("/a|, |"),
            (std::vector<SelfTestPage>{{"/a|", "/a", {}}, {" |", " ", {}}}));
  EXPECT_EQ(selfTestPages("||"), (std::vector<SelfTestPage>{{"||", "|", {}}}));
  EXPECT_EQ(selfTestPages("|"), (std::vector<SelfTestPage>{{"|", {}, {}}}));
  EXPECT_TRUE(selfTestPages(",,").empty());

  // Splits at the first bar, so a later bar stays in the path.
  EXPECT_EQ(selfTestLiveEdit("/f|/live?a|b"), (SelfTestLiveEdit{"/f", "/live?a|b"}));
  for (const char* none : {"", "/f", "/f|", "|/live", "|"})
    EXPECT_EQ(selfTestLiveEdit(none), std::nullopt) << none;
}

TEST(SelfTestOptionsParse, OnlyAnIsolatedRunIsActive) {
  testing::HomeFixture home;
  const auto out = (home.dir / "out").string();
  // An output folder alone is not enough. The app data folder must be set as well, so a self-test
  // cannot start against the user's usual data.
  EXPECT_FALSE(SelfTestOptions::read(TestHooks(home.env({{"VELDMARK_SELF_TEST", out}}))));
  EXPECT_FALSE(SelfTestOptions::read(
      TestHooks(home.env({{"VELDMARK_APP_DATA", (home.dir / "data").string()}}))));
  auto options =
      SelfTestOptions::read(TestHooks(home.env({{"VELDMARK_SELF_TEST", out},
                                                {"VELDMARK_APP_DATA", (home.dir / "data").string()},
                                                {"VELDMARK_SELF_TEST_PATHS", "/a"},
                                                {"VELDMARK_SELF_TEST_LIVE", "/f"}})));
  ASSERT_TRUE(options);
  EXPECT_EQ(options->outputDir, out);
  EXPECT_EQ(options->pages.size(), 1u);
  // "/f" has no bar and so no path. The malformed live edit is dropped, while the run itself stays
  // active.
  EXPECT_FALSE(options->liveEdit);
  auto empty = SelfTestOptions::read(TestHooks(
      home.env({{"VELDMARK_SELF_TEST", ""}, {"VELDMARK_APP_DATA", (home.dir / "data").string()}})));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->outputDir, std::filesystem::current_path());
}

TEST(SelfTestRun, ClipboardErrorsAndSettingsOutcomes) {
  // No text on the clipboard before: left empty after.
  {
    Rig rig;
    rig.app.clipboard.reset();
    rig.finish();
    EXPECT_EQ(rig.checkNamed("clipboard write after an await")["ok"], true);
    // The clipboard must be emptied again, not left holding the text the self-test wrote.
    EXPECT_EQ(rig.app.clipboard, std::nullopt);
  }
  // The page's write never lands.
  {
    Rig rig;
    rig.app.browser->override = [](const std::string& s) -> std::optional<std::optional<Json>> {
      // The override steps in before the fake stores the text, so the clipboard still holds "kept"
      // when the run reads it back, and the check fails.
      if (s == selftest::kClipboardWrite) return std::optional<Json>();
      return std::nullopt;
    };
    rig.finish();
    EXPECT_EQ(rig.checkNamed("clipboard write after an await")["ok"], false);
    EXPECT_EQ(rig.app.clipboard, "kept");
  }
  // Errors and a small or missing settings window.
  struct Case {
    Json errors;
    bool errorsOk;
    Json errorDetail;
  };
  // Only texts inside an array count as page errors. A bare string or an array holding a number
  // passes and is reported as an empty list.
  for (const Case& c : std::vector<Case>{{Json::array({"boom"}), false, Json::array({"boom"})},
                                         {Json("boom"), true, Json::array()},
                                         {Json::array({1}), true, Json::array()}}) {
    Rig rig;
    rig.app.browser->errors = c.errors;
    rig.app.settings->w = 499;
    rig.finish();
    const Json check = rig.checkNamed("no page errors");
    EXPECT_EQ(check["ok"], c.errorsOk);
    EXPECT_EQ(check["detail"], c.errorDetail);
    EXPECT_EQ(rig.checkNamed("settings window opens")["ok"], false);
    EXPECT_EQ(rig.checkNamed("settings window opens")["detail"], (Json{{"size", "499x560"}}));
  }
  {
    Rig rig;
    rig.app.settingsOpens = false;
    rig.finish();
    const Json check = rig.checkNamed("settings window opens");
    // Comparing the whole object shows that there is no detail key when no window came, since
    // there is no size to report.
    EXPECT_EQ(check, Json::parse(R"({"name":"settings window opens","ok":false})"));
    EXPECT_EQ(rig.names().back(), "no page errors");
  }
}

TEST(SelfTestRun, AStuckPageCannotHoldTheRun) {
  // A page that never answers its home check: the evaluation gives up, the run
  // goes on to its end.
  Rig rig;
  rig.app.browser->silentTo = std::string(selftest::kHomeReady);
  rig.finish();
  const Json check = rig.checkNamed("home page renders");
  EXPECT_EQ(check["ok"], false);
  EXPECT_GE(check["detail"]["ms"].get<int>(), 30000);
  // The home check ends within 300 ms after 30 s although its callback is never called, so the
  // limit must come from the run and not from the page.
  EXPECT_LT(check["detail"]["ms"].get<int>(), 30300);
  // The later checks are all still recorded after the stuck one.
  EXPECT_EQ(rig.names().size(), kAllNames.size());
  EXPECT_EQ(rig.report()["passed"], false);
}

TEST(SelfTestLine, DetailIsTextOrCompactJson) {
  struct Case {
    bool ok;
    std::optional<Json> detail;
    std::string line;
  };
  // A text detail is printed as it is, with its quotes unescaped. Other values are dumped as
  // compact JSON on one line, and an empty array prints as [], unlike a missing detail, which
  // prints nothing.
  for (const Case& c : std::vector<Case>{
           {true, std::nullopt, "self-test: ok   n "},
           {false, Json("as is \"q\""), "self-test: FAIL n as is \"q\""},
           {true, Json{{"ms", 5}, {"summary", "s"}},
            "self-test: ok   n {\"ms\":5,\"summary\":\"s\"}"},
           {true, Json::array({"a", "b"}), "self-test: ok   n [\"a\",\"b\"]"},
           {true, Json::array(), "self-test: ok   n []"},
       })
    EXPECT_EQ(SelfTest::line("n", c.ok, c.detail), c.line);
}

}  // namespace
}  // namespace qm::desktop

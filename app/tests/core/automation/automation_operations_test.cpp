// The endpoint's own operations over a fake app on the virtual clock: the
// texts of their failures, what they ask of the app, and their replies.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/automation/operations.h"
#include "core/automation/picture_path.h"
#include "core/automation/url_reference.h"
#include "support/temp_dir.h"

namespace qm::desktop::automation {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct FakeTab final : BrowserTab {
  std::optional<std::string> currentURL() const override { return std::nullopt; }
  void navigate(const std::string&) override {}
};

// Stands in for the app: each action asked of it is added to `calls` as text, so a test can
// compare what was asked and in which order. Queries leave no trace there. Tests steer the answers
// through `script`, `picture`, `tabs` and `windowless`.
struct FakeApp final : DriverApp {
  explicit FakeApp(std::shared_ptr<ManualExecutor> e) : exec(std::move(e)) {}
  std::shared_ptr<ManualExecutor> exec;
  std::vector<TabRef> tabs;
  bool windowless = false;
  std::vector<std::string> calls;
  // The page's answer is JSON text in which `t` names the kind and `v` holds the value; by default
  // a JSON value of 2.
  ScriptOutcome script{true, R"({"t":"json","v":2})", ""};
  PictureOutcome picture{"800x600", ""};
  std::vector<Menu> bar = {{"View", {{MenuItem::Kind::command, "Zoom In", "win.zoom-in", {}, {}, {}},
                                     {MenuItem::Kind::command, "Back", "win.go-back", {}, {}, {}}}}};

  std::vector<TabRef> list() const override { return tabs; }
  bool isKey(const TabRef&) const override { return false; }
  bool hasWindow(const TabRef&) const override { return !windowless; }
  bool appActive() const override { return true; }
  void bringForward(const TabRef&) override { calls.push_back("forward"); }
  AppState state() const override {
    AppState s;
    s.phase = ServerPhase::starting("Starting");
    s.summary = "Starting";
    s.base = baseURL();
    return s;
  }
  std::string baseURL() const override { return "http://localhost:8788"; }
  void activate(const TabRef& tab) override {
    calls.push_back(tab ? "activate window" : "activate app");
  }
  void load(const TabRef&, const std::string& url) override { calls.push_back("load " + url); }
  // The call is logged before the wait, the outcome is read after it. The 300 ms pass on the
  // virtual clock, 30 of the steps reply() takes.
  Task<ScriptOutcome> callAsync(TabRef, std::string body) override {
    calls.push_back("eval");
    lastBody = body;
    co_await sleep(300ms);
    co_return script;
  }
  std::vector<Menu> menuBar() override { return bar; }
  bool menuEnabled(const TabRef&, const MenuItem& item) override {
    return item.action != "win.go-back";
  }
  void performMenuItem(const TabRef&, const MenuItem& item) override {
    calls.push_back("menu " + item.action);
  }
  // Writes no file, so a test sees only the path that got this far and the outcome it set itself.
  Task<PictureOutcome> snapshot(TabRef, std::string path) override {
    calls.push_back("snapshot " + path);
    co_return picture;
  }
  Task<void> resize(TabRef, double w, double h) override {
    calls.push_back("resize " + std::to_string(int(w)) + "x" + std::to_string(int(h)));
    co_return;
  }
  void quit() override { calls.push_back("quit"); }
  std::string lastBody;
};

// The members are built in the order declared: the executor before the app and the driver that use
// it. One tab is open, so an operation that names no window has a target, while `window` 1 already
// finds nothing.
class AutomationOperations : public ::testing::Test {
 protected:
  AutomationOperations() : exec(ManualExecutor::create()), app(exec), driver(exec, app) {
    app.tabs.push_back(std::make_shared<FakeTab>());
    std::filesystem::create_directories(run / "pictures");
    std::filesystem::create_directories(snapshots.path());
    installOperations(driver, app, exec, {run.path(), snapshots.path()});
  }
  // Runs what is ready, then steps the clock by 10 ms, at most 100 times: a reply has one second
  // of virtual time. An empty result comes back as JSON null.
  json reply(const std::string& body) {
    Task<std::string> t = spawn<std::string>(exec, driver.handle(body));
    exec->runReady();
    for (int i = 0; i < 100 && !t.done(); ++i) exec->advance(10ms);
    return json::parse(t.result().value_or("null"));
  }
  json error(const std::string& body) { return reply(body).value("error", "<none>"); }

  // The run's data and snapshot folders.
  qm::testing::TempDir run;
  qm::testing::TempDir snapshots;
  std::shared_ptr<ManualExecutor> exec;
  FakeApp app;
  Driver driver;
};

// With no tabs the window list is empty and the key window null, yet the reply succeeds; the phase
// comes from the fake's state().
TEST_F(AutomationOperations, StateNeedsNoWindow) {
  app.tabs.clear();
  const json r = reply(R"({"op":"state"})");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["state"]["phase"], "starting");
  EXPECT_EQ(r["state"]["windows"], json::array());
  EXPECT_EQ(r["state"]["keyWindow"], nullptr);
}

TEST_F(AutomationOperations, RequiredFieldsAndAWindowOrTheOperationsOwnText) {
  struct Case {
    std::string body;
    std::string error;
  };
  // goto uses one text for a missing path, a wrong type, a window that is not there and an address
  // with a space. The menu tells more apart: no path, an empty path, an unknown item and a
  // disabled one.
  for (const Case& c : std::vector<Case>{
           {R"({"op":"goto"})", "no window or path"},
           {R"({"op":"goto","path":3})", "no window or path"},
           {R"({"op":"goto","path":"/x","window":4})", "no window or path"},
           {R"({"op":"goto","path":"/a b"})", "no window or path"},
           {R"({"op":"eval"})", "no window or js"},
           {R"({"op":"eval","js":"return 1","window":1})", "no window or js"},
           {R"({"op":"menu"})", "no path"},
           {R"({"op":"menu","path":"View"})", "no path"},
           {R"({"op":"menu","path":["View",1]})", "no path"},
           {R"({"op":"menu","path":[]})", "empty menu path"},
           {R"({"op":"menu","path":["View","Back"]})", "\"Back\" is disabled"},
           {R"({"op":"menu","path":["View","Nope"]})", "no menu item \"Nope\""},
           {R"({"op":"snapshot"})", "no window or path"},
           {R"({"op":"resize","width":800})", "no window or size"},
           {R"({"op":"resize","width":800,"height":"600"})", "no window or size"},
           {R"({"op":"resize","width":800,"height":600,"window":2})", "no window or size"},
       }) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(error(c.body), c.error);
  }
  // No failed operation may have touched the app. The streamed text is evaluated only on failure,
  // so front() is not called on an empty list.
  EXPECT_TRUE(app.calls.empty()) << app.calls.front();
  app.windowless = true;
  EXPECT_EQ(error(R"({"op":"resize","width":800,"height":600})"), "no window or size");
}

TEST_F(AutomationOperations, GotoResolvesAgainstTheServerAndRepliesWithoutWaiting) {
  // All three name one address. In the last, `./` is dropped and `a/..` cancels out, which leaves
  // `workstreams`; the base has no path, so a slash goes in front.
  for (const std::string path : {"/workstreams", "workstreams", "./a/../workstreams"}) {
    EXPECT_EQ(reply(R"({"op":"goto","path":")" + path + "\"}"), json::parse(R"({"ok":true})"));
  }
  EXPECT_EQ(reply(R"({"op":"goto","path":"http://127.0.0.1:9/x?q#f"})")["ok"], true);
  EXPECT_EQ(app.calls, (std::vector<std::string>{"load http://localhost:8788/workstreams",
                                                 "load http://localhost:8788/workstreams",
                                                 "load http://localhost:8788/workstreams",
                                                 "load http://127.0.0.1:9/x?q#f"}));
}

TEST_F(AutomationOperations, EvalRepliesTheSafeValueOrThePagesError) {
  EXPECT_EQ(reply(R"({"op":"eval","js":"return 1+1"})"), json::parse(R"({"ok":true,"value":2})"));
  EXPECT_NE(app.lastBody.find("return 1+1"), std::string::npos);
  app.script = {true, R"({"t":"text","v":"NaN"})", ""};
  EXPECT_EQ(reply(R"({"op":"eval","js":"return NaN"})")["value"], "NaN");
  app.script = {true, R"({"t":"null"})", ""};
  EXPECT_EQ(reply(R"({"op":"eval","js":"return;"})"), json::parse(R"({"ok":true,"value":null})"));
  app.script = {false, "null", "Error: boom"};
  // The script contains `)"`, which would end a plain raw string, hence the delimiter J.
  EXPECT_EQ(reply(R"J({"op":"eval","js":"throw new Error('boom')"})J"),
            json::parse(R"({"ok":false,"error":"Error: boom"})"));
}

TEST_F(AutomationOperations, MenuSnapshotResizeAndActivateActOnTheApp) {
  EXPECT_EQ(reply(R"({"op":"menu","path":["View","Zoom In"]})"),
            json::parse(R"({"ok":true,"performed":"View > Zoom In"})"));
  const std::string picture = (run / "x.png").string();
  const std::string missing = (run / "missing/x.png").string();
  EXPECT_EQ(reply(json{{"op", "snapshot"}, {"path", picture}}.dump()),
            json::parse(R"({"ok":true,"size":"800x600"})"));
  // An empty size with an error is a failed picture. The path itself is accepted although its
  // folder is missing, so the reply carries the app's error.
  app.picture = {"", "No such file or directory"};
  EXPECT_EQ(error(json{{"op", "snapshot"}, {"path", missing}}.dump()), "No such file or directory");
  // 600.0 is written as a fraction but still counts as a size; the log shows it as 600.
  EXPECT_EQ(reply(R"({"op":"resize","width":800,"height":600.0})")["ok"], true);
  EXPECT_EQ(reply(R"({"op":"activate"})")["ok"], true);
  // Unlike goto, eval and resize, activate does not fail on a window that is not there: with one
  // tab, 5 finds none and the app itself is activated.
  EXPECT_EQ(reply(R"({"op":"activate","window":5})")["ok"], true);
  EXPECT_EQ(app.calls,
            (std::vector<std::string>{"menu win.zoom-in", "snapshot " + picture,
                                      "snapshot " + missing, "resize 800x600",
                                      "activate window", "activate app"}));
}

TEST_F(AutomationOperations, SnapshotsAreWrittenOnlyInsideTheRunsFolders) {
  namespace fs = std::filesystem;
  qm::testing::TempDir elsewhere;
  // A link inside the data folder that leads out of it, and one to a file.
  fs::create_directory_symlink(elsewhere.path(), run / "out");
  // This link leads to a folder that is itself allowed, yet a path through it is refused below: a
  // link on the way is enough, wherever it leads.
  fs::create_directory_symlink(run / "pictures", run / "inside");
  struct Case {
    std::string path;
    bool allowed;
  };
  // Paths count by their parts, not as text: `//` and `/./` are allowed, while a sibling whose
  // name merely starts with the run folder's is refused. `..` is refused even where it would end
  // inside, as in `pictures/../a.png`. Relative paths and the folder itself are refused too.
  for (const Case& c : std::vector<Case>{
           {(run / "a.png").string(), true},
           {(run / "pictures/a.png").string(), true},
           {(snapshots / "a.png").string(), true},
           {run.path().string() + "//pictures/./a.png", true},
           {(run / "new/a.png").string(), true},  // fails later: no such folder
           {(elsewhere / "a.png").string(), false},
           {"/etc/cron.d/x", false},
           {(run / "../a.png").string(), false},
           {(run / "pictures/../a.png").string(), false},
           {(run / "out/a.png").string(), false},
           {(run / "inside/a.png").string(), false},
           {"a.png", false},
           {"pictures/a.png", false},
           {run.path().string(), false},
           {run.path().string() + "/", false},
           {run.path().string() + "x/a.png", false},
       }) {
    SCOPED_TRACE(c.path);
    const json r = reply(json{{"op", "snapshot"}, {"path", c.path}}.dump());
    if (c.allowed) {
      EXPECT_EQ(r, json::parse(R"({"ok":true,"size":"800x600"})"));
    } else {
      EXPECT_EQ(r, json({{"ok", false}, {"error", kPictureOutside}}));
    }
  }
  // Five of the 16 paths are allowed, so five calls; the other eleven must be stopped before the
  // app is asked.
  EXPECT_EQ(std::count_if(app.calls.begin(), app.calls.end(),
                          [](const std::string& c) { return c.starts_with("snapshot "); }),
            5)
      << "a refused path never reaches the app";
}

TEST_F(AutomationOperations, QuitRepliesFirstAndQuitsTwoTenthsOfASecondLater) {
  // Spawned by hand, as reply() may move the clock: here the answer must be done with no virtual
  // time gone. The quit then has to come at 200 ms, not at 199.
  Task<std::string> t = spawn<std::string>(exec, driver.handle(R"({"op":"quit"})"));
  exec->runReady();
  ASSERT_TRUE(t.done());
  EXPECT_EQ(json::parse(*t.result()), json::parse(R"({"ok":true})"));
  EXPECT_TRUE(app.calls.empty());
  exec->advance(199ms);
  EXPECT_TRUE(app.calls.empty());
  exec->advance(1ms);
  EXPECT_EQ(app.calls, std::vector<std::string>{"quit"});
}

TEST(AutomationUrlReference, ResolvesLikeRfc3986) {
  struct Case {
    std::string base, reference;
    std::optional<std::string> result;
  };
  for (const Case& c : std::vector<Case>{
           {"http://localhost:8788", "/workstreams", "http://localhost:8788/workstreams"},
           {"http://localhost:8788", "workstreams", "http://localhost:8788/workstreams"},
           {"http://localhost:8788", "", "http://localhost:8788"},
           {"http://localhost:8788", "?a=1#f", "http://localhost:8788?a=1#f"},
           {"http://localhost:8788", "/a/./b/../c", "http://localhost:8788/a/c"},
           {"http://localhost:8788", "../../x", "http://localhost:8788/x"},
           {"http://localhost:8788", "//127.0.0.1:9/p", "http://127.0.0.1:9/p"},
           {"http://localhost:8788", "https://example.org/a", "https://example.org/a"},
           {"http://localhost:8788/r/x/y", "z", "http://localhost:8788/r/x/z"},
           {"http://localhost:8788", "/a b", std::nullopt},
           {"http://localhost:8788", "/%zz", std::nullopt},
           {"not a url", "/x", std::nullopt},
       }) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(resolveReference(c.base, c.reference), c.result);
  }
}

}  // namespace
}  // namespace qm::desktop::automation

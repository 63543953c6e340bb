// The endpoint's input operations through its request handling, on a real web
// view showing the fixture: the reply fields, the error texts, and what the
// page saw.
#include "gtk/input/input_operations.h"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "core/automation/driver.h"
#include "tests/gtk/web_rig.h"

namespace qm::desktop {
namespace {

using Json = nlohmann::json;
using testing::run_until;
using testing::WebRig;

struct PageTab final : BrowserTab {
  GtkWidget* view = nullptr;
  std::optional<std::string> currentURL() const override { return std::nullopt; }
  void navigate(const std::string&) override {}
};

struct OneWindow final : automation::DriverWindows {
  TabRef tab;
  std::vector<TabRef> list() const override { return {tab}; }
  bool isKey(const TabRef&) const override { return true; }
  bool hasWindow(const TabRef&) const override { return true; }
  bool appActive() const override { return true; }
  void bringForward(const TabRef&) override {}
};

class InputOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    page = rig.open(rig.site->origin() + "/input");
    gtk_window_set_default_size(GTK_WINDOW(page->window), 900, 700);
    ASSERT_TRUE(run_until([&] { return page->finished > 0; }));
    ASSERT_TRUE(run_until([&] { return js("!!document.getElementById('text')") == true; }));
    tab->view = GTK_WIDGET(page->web->view());
    windows.tab = tab;
    driver.setInput(&input);
  }
  Json js(const std::string& script) {
    ScriptResult r = rig.eval(*page->web, script);
    return r.ok ? Json::parse(r.json) : Json();
  }
  Json seen(const std::string& type) {
    return js("window.fixtureInput.filter(e => e.type === '" + type + "')");
  }
  // Sends one request and waits for its reply.
  Json request(const Json& body) {
    Task<std::string> reply = spawn(rig.executor, driver.handle(body.dump()));
    EXPECT_TRUE(run_until([&] { return reply.done(); }));
    std::optional<std::string> text = reply.result();
    return text ? Json::parse(*text) : Json();
  }

  WebRig rig;
  std::unique_ptr<testing::PageWindow> page;
  std::shared_ptr<PageTab> tab = std::make_shared<PageTab>();
  OneWindow windows;
  InputOperations input{rig.executor,
                        [](const TabRef& t) { return static_cast<PageTab*>(t.get())->view; }};
  automation::Driver driver{rig.executor, windows};
};

TEST_F(InputOperationsTest, MouseRepliesWhereItLandedAndWhatIsThere) {
  Json reply = request({{"op", "mouse"}, {"x", 300}, {"y", 40}, {"count", 2}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  int vx = 0, vy = 0;
  gtk_widget_translate_coordinates(tab->view, page->window, 0, 0, &vx, &vy);
  EXPECT_EQ(reply["sent"]["window"], (Json{{"x", vx + 300.0}, {"y", vy + 40.0}}));
  EXPECT_EQ(reply["sent"]["hitView"], "WebKitWebView");
  EXPECT_TRUE(reply["sent"]["windowIsKey"].is_boolean());
  ASSERT_TRUE(run_until([&] { return seen("click").size() == 2; }));
  EXPECT_EQ(seen("click")[1]["detail"], 2);
  EXPECT_EQ(seen("dblclick").size(), 1u);
}

// The reply comes once the page has received the request's events, so a
// driver reads the page right after it; requests in a row alike.
TEST_F(InputOperationsTest, MouseRepliesOnceThePageHasItsEvents) {
  const Json twoClicks = {"mousedown", "mouseup", "click", "mousedown", "mouseup", "click",
                          "dblclick"};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    js("window.fixtureInput.length = 0, true");
    ASSERT_EQ(request({{"op", "mouse"}, {"x", 300}, {"y", 40}, {"count", 2}})["ok"], true);
    EXPECT_EQ(js("window.fixtureInput.map(e => e.type)"), twoClicks);
    ASSERT_EQ(request({{"op", "mouse"}, {"x", 300}, {"y", 40}, {"kind", "right"}})["ok"], true);
    EXPECT_EQ(js("window.fixtureInput.slice(7).map(e => e.type).sort()"),
              (Json{"contextmenu", "mousedown", "mouseup"}));
  }
  // The count lives where the page cannot reach it.
  EXPECT_EQ(js("typeof window.__qmPointer"), "undefined");
}

TEST_F(InputOperationsTest, MissingFieldsAndAGoneWindowGiveTheirTexts) {
  struct Case {
    Json body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"op", "mouse"}, {"y", 1}}, "no window or x/y"},
      {{{"op", "mouse"}, {"x", "1"}, {"y", 1}}, "no window or x/y"},
      {{{"op", "scroll"}, {"x", 1}, {"y", 1}}, "no window, x/y or dy"},
      {{{"op", "type"}}, "no window or text"},
      {{{"op", "key"}, {"key", 13}}, "no window or key"},
      {{{"op", "mouse"}, {"window", 5}, {"x", 1}, {"y", 1}}, "no window or x/y"},
  };
  for (const Case& c : cases) {
    Json reply = request(c.body);
    EXPECT_EQ(reply, (Json{{"ok", false}, {"error", c.error}})) << c.body.dump();
  }
  // The view leaves its window: every operation says so.
  g_object_ref(tab->view);
  gtk_container_remove(GTK_CONTAINER(gtk_widget_get_parent(tab->view)), tab->view);
  for (const Json& body : {Json{{"op", "mouse"}, {"x", 1}, {"y", 1}},
                           Json{{"op", "scroll"}, {"x", 1}, {"y", 1}, {"dy", 5}},
                           Json{{"op", "type"}, {"text", "a"}}, Json{{"op", "key"}, {"key", "a"}}})
    EXPECT_EQ(request(body), (Json{{"ok", false}, {"error", "the window is gone"}})) << body.dump();
  g_object_unref(tab->view);
}

TEST_F(InputOperationsTest, ScrollStepsWaitAndReportTheirOwnCount) {
  Json reply = request(
      {{"op", "scroll"}, {"x", 300}, {"y", 300}, {"dy", 100}, {"steps", 5}, {"interval", 20}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_GE(reply["sent"]["ms"].get<int>(), 100);
  EXPECT_EQ(reply["sent"]["steps"], 5);
  EXPECT_TRUE(run_until([&] { return std::abs(js("scrollY").get<double>() - 500) <= 5; }))
      << js("scrollY");

  js("scrollTo(0, 0), true");
  ASSERT_TRUE(run_until([&] { return js("scrollY") == 0; }));
  reply = request({{"op", "scroll"}, {"x", 300}, {"y", 300}, {"dy", 50}, {"steps", 0}});
  EXPECT_EQ(reply["sent"]["steps"], 0);
  EXPECT_TRUE(run_until([&] { return std::abs(js("scrollY").get<double>() - 50) <= 2; }));

  // Nonsense that must not end the app.
  reply = request({{"op", "scroll"}, {"x", 300}, {"y", 300}, {"dy", 1e30}, {"interval", -5}});
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_LT(reply["sent"]["ms"].get<int>(), 1000);
  reply = request({{"op", "scroll"}, {"x", 300}, {"y", 300}, {"dy", -1e30}, {"steps", 2}});
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(js("1 + 1"), 2);
}

TEST_F(InputOperationsTest, TypeAndKeyReachTheFocusedInput) {
  Json r =
      js("(() => { const e = document.getElementById('text').getBoundingClientRect();"
         " return [e.left + 5, e.top + 5]; })()");
  ASSERT_EQ(request({{"op", "mouse"}, {"x", r[0]}, {"y", r[1]}})["ok"], true);
  ASSERT_TRUE(run_until([&] { return js("document.activeElement.id") == "text"; }));
  js("window.fixtureInput.length = 0, true");
  ASSERT_EQ(request({{"op", "type"}, {"text", "a\xC3\xA9\xF0\x9F\x98\x80"}})["ok"], true);
  ASSERT_TRUE(run_until(
      [&] { return js("document.getElementById('text').value") == "a\xC3\xA9\xF0\x9F\x98\x80"; }));
  EXPECT_EQ(seen("keydown").size(), 3u);
  ASSERT_EQ(request({{"op", "key"}, {"key", "Backspace"}})["ok"], true);
  ASSERT_EQ(request({{"op", "key"}, {"key", "Enter"}})["ok"], true);
  ASSERT_EQ(request({{"op", "key"}, {"key", "a"}, {"modifiers", {"shift"}}})["ok"], true);
  ASSERT_TRUE(run_until([&] { return seen("keydown").size() == 6; }));
  Json keys = seen("keydown");
  EXPECT_EQ(keys[3]["key"], "Backspace");
  EXPECT_EQ(keys[4]["key"], "Enter");
  EXPECT_EQ(keys[5]["shiftKey"], true);
  EXPECT_EQ(js("document.getElementById('text').value"),
            "a\xC3\xA9"
            "a");
}

}  // namespace
}  // namespace qm::desktop

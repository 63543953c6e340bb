// Synthesised GDK input on a real web view showing the fixture page: what the
// page's own event listeners see of clicks, double clicks, the right button,
// modifiers, keys, typed text and scrolling.
#include "gtk/input/synthetic_input.h"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "tests/gtk/web_rig.h"

namespace qm::desktop {
namespace {

using Json = nlohmann::json;
using testing::run_until;
using testing::WebRig;

// Every test gets its own rig and its own page, so no recorded events, zoom level or focus carry
// over from one test to the next.
class SyntheticInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    page = rig.open(rig.site->origin() + "/input");
    gtk_window_set_default_size(GTK_WINDOW(page->window), 900, 700);
    ASSERT_TRUE(run_until([&] { return page->finished > 0; }));
    // The scripts in the tests read this element's place and value, so SetUp goes on only once it
    // exists; a finished load is not taken as proof of that.
    ASSERT_TRUE(run_until([&] { return js("!!document.getElementById('text')") == true; }));
  }
  // A script that fails gives a null Json. Null equals none of the values the polls wait for and
  // has size 0, so a poll just tries again, but get<double>() on it throws.
  Json js(const std::string& script) {
    ScriptResult r = rig.eval(*page->web, script);
    return r.ok ? Json::parse(r.json) : Json();
  }
  // The page's records of `type` since the last clear.
  Json seen(const std::string& type) {
    // The type is pasted between single quotes, so it must not hold a quote itself.
    return js("window.fixtureInput.filter(e => e.type === '" + type + "')");
  }
  // Setting the length empties the page's array in place, so whatever in the page holds that array
  // keeps writing to the one read here. The trailing true gives the script a plain value to answer
  // with.
  void clear() { js("window.fixtureInput.length = 0, true"); }
  GtkWidget* view() { return GTK_WIDGET(page->web->view()); }
  // The centre of an element in page coordinates.
  std::pair<double, double> centre(const std::string& id) {
    // The rectangle is relative to the viewport, in CSS pixels: left 100 and width 40 give x 120.
    // The function wrapper keeps its r out of the page's globals.
    Json r =
        js("(() => { const r = document.getElementById('" + id +
           "').getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()");
    return {r[0].get<double>(), r[1].get<double>()};
  }

  WebRig rig;
  // Declared after the rig so that it is destroyed first: its web view was built on the rig's
  // bridge.
  std::unique_ptr<testing::PageWindow> page;
};

TEST_F(SyntheticInput, PointerKindsReachThePageAsAPersonsWould) {
  struct Case {
    const char* kind;
    std::int64_t count;
    std::vector<std::string> modifiers;
    std::vector<int> clickDetails;  // of the page's click events
    std::size_t dblclicks;
    std::size_t contextmenus;
    bool shift, ctrl;
  };
  // The table also pins the lenient cases: counts 0 and -1 and the kind "Move" each give one plain
  // click, "cmd" arrives as ctrl, and "bogus" changes nothing. A count of 2 gives two click
  // events, with details 1 and 2, and one dblclick.
  const std::vector<Case> cases = {
      {"click", 1, {}, {1}, 0, 0, false, false},
      {"click", 2, {}, {1, 2}, 1, 0, false, false},
      {"click", 0, {}, {1}, 0, 0, false, false},
      {"click", -1, {}, {1}, 0, 0, false, false},
      {"Move", 1, {}, {1}, 0, 0, false, false},
      {"right", 1, {}, {}, 0, 1, false, false},
      {"click", 1, {"Shift", "cmd", "bogus"}, {1}, 0, 0, true, true},
  };
  // Raised by 30 before each use, so the seven cases point at 230, 260 and so on up to 410, inside
  // the 900 pixel wide window.
  double x = 200;
  const double y = centre("where").second;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.count));
    clear();
    // A new place each time, so the engine does not count on from the last case.
    x += 30;
    auto out = input::sendPointer(view(), x, y, c.kind, c.count, input::modifierFlags(c.modifiers));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->hitView, "WebKitWebView");
    // A single click needs one mouseup here and a double click two. The right button expects no
    // click, so the sum to reach is 1, from its contextmenu or its mouseup.
    ASSERT_TRUE(run_until([&] {
      return seen("mouseup").size() + seen("contextmenu").size() >=
             c.clickDetails.size() + c.contextmenus;
    }));
    // Anything delivered late would show up by now: the page handles events in order.
    js("true");
    Json clicks = seen("click");
    // This has to stop the test on a mismatch, because the loop below uses the index of each
    // received click to read clickDetails.
    ASSERT_EQ(clicks.size(), c.clickDetails.size()) << clicks.dump();
    for (std::size_t i = 0; i < clicks.size(); ++i) {
      EXPECT_EQ(clicks[i]["detail"], c.clickDetails[i]);
      EXPECT_EQ(clicks[i]["shiftKey"], c.shift);
      EXPECT_EQ(clicks[i]["ctrlKey"], c.ctrl);
      EXPECT_EQ(clicks[i]["altKey"], false);
      EXPECT_EQ(clicks[i]["metaKey"], false);
      EXPECT_NEAR(clicks[i]["clientX"].get<double>(), x, 1);
      EXPECT_NEAR(clicks[i]["clientY"].get<double>(), y, 1);
    }
    EXPECT_EQ(seen("dblclick").size(), c.dblclicks);
    Json menus = seen("contextmenu");
    ASSERT_EQ(menus.size(), c.contextmenus);
    for (const Json& m : menus) {
      // In DOM mouse events button 2 is the secondary one; 0 would be the primary.
      EXPECT_EQ(m["button"], 2);
      EXPECT_EQ(m["cancelled"], true);
    }
  }
}

// The press and the release are two separate calls. Waiting for the mousedown before sending the
// release shows that the press arrives by itself, without an "up" to complete it.
TEST_F(SyntheticInput, DownAndUpAreEachAClickOfOne) {
  const auto [x, y] = centre("where");
  ASSERT_TRUE(input::sendPointer(view(), x, y, "down", 1, 0));
  ASSERT_TRUE(run_until([&] { return seen("mousedown").size() == 1; }));
  ASSERT_TRUE(input::sendPointer(view(), x, y, "up", 1, 0));
  ASSERT_TRUE(run_until([&] { return seen("mouseup").size() == 1; }));
  EXPECT_EQ(seen("mousedown")[0]["detail"], 1);
  EXPECT_EQ(seen("mouseup")[0]["detail"], 1);
}

// The tight loop is the point of the test: an engine that counted by time and place alone would
// report details 1, 2 and 3 and add a dblclick.
TEST_F(SyntheticInput, SeparateClicksAtOnePointAreEachAClickOfOne) {
  const auto [x, y] = centre("where");
  clear();
  // At once, one after the other: well within the double-click time.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(input::sendPointer(view(), x, y, "click", 1, 0));
  ASSERT_TRUE(run_until([&] { return seen("click").size() == 3; }));
  js("true");
  for (const Json& click : seen("click")) EXPECT_EQ(click["detail"], 1) << seen("click").dump();
  EXPECT_EQ(seen("dblclick").size(), 0u);
  for (const Json& down : seen("mousedown")) EXPECT_EQ(down["detail"], 1);

  // Only a request for two clicks is a double click, right after the others.
  clear();
  // If the count ran on from the three clicks before, the details would be 4 and 5 instead of 1
  // and 2.
  ASSERT_TRUE(input::sendPointer(view(), x, y, "click", 2, 0));
  ASSERT_TRUE(run_until([&] { return seen("click").size() == 2; }));
  js("true");
  EXPECT_EQ(seen("click")[0]["detail"], 1);
  EXPECT_EQ(seen("click")[1]["detail"], 2);
  EXPECT_EQ(seen("dblclick").size(), 1u);
}

TEST_F(SyntheticInput, PagePointsFollowTheZoom) {
  // The width at the starting zoom is the yardstick: at 1.5 a page that was 900 wide reports about
  // 600. Waiting for that shows the page has taken up the new zoom before the click is placed.
  const double width = js("innerWidth").get<double>();
  webkit_web_view_set_zoom_level(page->web->view(), 1.5);
  ASSERT_TRUE(
      run_until([&] { return std::abs(js("innerWidth").get<double>() - width / 1.5) < 1; }));
  clear();
  int vx = 0, vy = 0;
  // The reported position is relative to the top-level window, so the view's own offset in it is
  // taken off before comparing.
  ASSERT_TRUE(
      gtk_widget_translate_coordinates(view(), gtk_widget_get_toplevel(view()), 0, 0, &vx, &vy));
  auto out = input::sendPointer(view(), 10, 20, "click", 1, 0);
  ASSERT_TRUE(out);
  // Page point (10, 20) at zoom 1.5 is (15, 30) in widget pixels; the page must then still see
  // clientX 10 and clientY 20.
  EXPECT_DOUBLE_EQ(out->windowX - vx, 15);
  EXPECT_DOUBLE_EQ(out->windowY - vy, 30);
  ASSERT_TRUE(run_until([&] { return seen("click").size() == 1; }));
  EXPECT_NEAR(seen("click")[0]["clientX"].get<double>(), 10, 1);
  EXPECT_NEAR(seen("click")[0]["clientY"].get<double>(), 20, 1);
}

TEST_F(SyntheticInput, TypedTextAndKeysReachTheFocusedInput) {
  const auto [x, y] = centre("text");
  ASSERT_TRUE(input::sendPointer(view(), x, y, "click", 1, 0));
  // Keys go to whatever has the focus, so nothing may be typed until the page reports the input as
  // its active element.
  ASSERT_TRUE(run_until([&] { return js("document.activeElement.id") == "text"; }));
  GtkWindow* target = input::keyTarget(view());
  ASSERT_EQ(GTK_WIDGET(target), page->window);
  struct Case {
    std::string text;
    std::size_t keydowns;
  };
  // One keydown is expected for each code point, not for each byte or visible character. The first
  // text is 7 bytes but 3 code points; the second shows as one accented letter but is an e
  // followed by a combining accent, so it counts 2.
  for (const Case& c : std::vector<Case>{{"a\xC3\xA9\xF0\x9F\x98\x80", 3}, {"e\xCC\x81", 2}}) {
    SCOPED_TRACE(c.text);
    js("document.getElementById('text').value = '', window.fixtureInput.length = 0, true");
    for (const auto& strokes : input::typedStrokes(c.text)) input::sendKeys(target, strokes, 0);
    ASSERT_TRUE(run_until([&] { return js("document.getElementById('text').value") == c.text; }))
        << js("document.getElementById('text').value").dump();
    EXPECT_EQ(seen("keydown").size(), c.keydowns);
  }
  // Setting the value from a script puts the caret at its end, so Backspace removes the b.
  // Emptying the records as well makes Backspace the first keydown and Enter the second.
  js("document.getElementById('text').value = 'ab', window.fixtureInput.length = 0, true");
  const auto knows = [](std::string_view n) { return input::knowsKeyName(n); };
  input::sendKeys(target, input::keyStrokes("Backspace", knows), 0);
  ASSERT_TRUE(run_until([&] { return js("document.getElementById('text').value") == "a"; }));
  input::sendKeys(target, input::keyStrokes("Enter", knows), 0);
  ASSERT_TRUE(run_until([&] { return seen("keydown").size() == 2; }));
  EXPECT_EQ(seen("keydown")[0]["key"], "Backspace");
  EXPECT_EQ(seen("keydown")[1]["key"], "Enter");
}

TEST_F(SyntheticInput, SmoothScrollMovesThePageByTheAskedPixels) {
  // The engine's step depends on the view's height and the pixels on the zoom.
  struct Case {
    int height;
    double zoom;
  };
  for (const Case& c : std::vector<Case>{{700, 1}, {400, 1.5}, {1000, 1}}) {
    SCOPED_TRACE(std::to_string(c.height) + " " + std::to_string(c.zoom));
    gtk_window_resize(GTK_WINDOW(page->window), 900, c.height);
    webkit_web_view_set_zoom_level(page->web->view(), c.zoom);
    // innerHeight is in page pixels, so multiplying by the zoom gives widget pixels again: a 400
    // pixel view at 1.5 reports about 267, and 267 * 1.5 is 400.5. The margin of 2 absorbs that
    // rounding.
    ASSERT_TRUE(run_until([&] {
      return std::abs(js("innerHeight * " + std::to_string(c.zoom)).get<double>() - c.height) < 2;
    }));
    js("scrollTo(0, 0), true");
    ASSERT_TRUE(run_until([&] { return js("window.scrollY") == 0; }));
    const auto [x, y] = centre("where");
    for (int i = 0; i < 5; ++i) {
      // Each step is 100 page pixels, sent in widget pixels: 100 at zoom 1 and 150 at zoom 1.5.
      // Five of them make the 500 expected below.
      ASSERT_TRUE(input::sendScroll(view(), x, y,
                                    static_cast<std::int32_t>(std::lround(100 * c.zoom)), false));
    }
    ASSERT_TRUE(input::sendScroll(view(), x, y, 0, true));
    // Each step lands within a pixel of its share.
    double last = -1;
    // Polled because scrollY may still be on its way. The margin of 5 is one pixel for each of the
    // five steps, and the last value read is printed on failure.
    EXPECT_TRUE(run_until([&] {
      last = js("window.scrollY").get<double>();
      return std::abs(last - 500) <= 5;
    })) << last;
  }
}

}  // namespace
}  // namespace qm::desktop

// The web-view wrapper's scripts and snapshots on a real page, and what its
// death does to answers still on their way.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "tests/gtk/web_rig.h"

namespace qm::desktop {
namespace {

using nlohmann::json;
using testing::run_until;
using testing::WebRig;

// Sets up only the display. Each test makes its own rig and then its page, so the page is
// destroyed before the rig it depends on.
class WebViewWrapper : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};

TEST_F(WebViewWrapper, ScriptsAnswerJsonNullForUndefinedAndTheMessageOfWhatTheyThrew) {
  WebRig rig;
  auto page = rig.open(rig.site->origin() + "/");
  ASSERT_TRUE(page);
  WebView& web = *page->web;
  struct Case {
    std::string script;
    bool ok;
    std::string json;
  };
  for (const Case& c :
       std::vector<Case>{{"1 + 1", true, "2"},
                         {"undefined", true, "null"},
                         {"({a: [1, 'x'], b: null})", true, R"({"a":[1,"x"],"b":null})"},
                         {"document.getElementById('app').dataset.page", true, R"("home")"}}) {
    SCOPED_TRACE(c.script);
    const ScriptResult r = rig.eval(web, c.script);
    // Parsing without exceptions turns malformed JSON into a discarded value, so a bad answer
    // fails this check and the loop goes on to the next case.
    EXPECT_EQ(r.ok, c.ok) << r.error;
    // Compared as values: the engine rebuilds an object passed out of the
    // page without keeping the order of its keys every time.
    EXPECT_EQ(json::parse(r.json, nullptr, false), json::parse(c.json)) << r.json;
  }
  const ScriptResult thrown = rig.eval(web, "throw new Error('evaluated boom')");
  EXPECT_FALSE(thrown.ok);
  // Only the presence of the text is checked, since the engine may put more around the message,
  // such as the error's type.
  EXPECT_NE(thrown.error.find("evaluated boom"), std::string::npos) << thrown.error;

  std::optional<ScriptResult> called;
  // The keys of the JSON object become the variables a, s, n and o of the body. The string holds a
  // quote, a backslash and a line separator, characters that break if arguments are pasted into a
  // script unescaped. The await shows that the answer waits for the promise.
  web.callAsync("await new Promise((r) => setTimeout(r, 1)); return [a, s, n, o.k];",
                R"({"a": 1, "s": "q\"u\\o\u2028te", "n": null, "o": {"k": [true]}})",
                [&](ScriptResult r) { called = r; });
  ASSERT_TRUE(run_until([&] { return called.has_value(); }));
  ASSERT_TRUE(called->ok) << called->error;
  EXPECT_EQ(json::parse(called->json), json::parse(R"([1, "q\"u\\o\u2028te", null, [true]])"));

  // Without this reset the next wait would end at once on the previous answer.
  called.reset();
  web.callAsync("await null; throw new Error('async boom');", "{}",
                [&](ScriptResult r) { called = r; });
  ASSERT_TRUE(run_until([&] { return called.has_value(); }));
  EXPECT_FALSE(called->ok);
  EXPECT_NE(called->error.find("async boom"), std::string::npos) << called->error;
}

TEST_F(WebViewWrapper, ASnapshotIsTheVisibleArea) {
  WebRig rig;
  auto page = rig.open(rig.site->origin() + "/");
  ASSERT_TRUE(page);
  // The outer optional says whether the callback has run, the inner one whether it brought a
  // picture, so "no answer yet" and "no snapshot" stay apart.
  std::optional<std::optional<Surface>> shot;
  page->web->snapshot([&](std::optional<Surface> s) { shot = std::move(s); });
  ASSERT_TRUE(run_until([&] { return shot.has_value(); }));
  ASSERT_TRUE(shot->has_value());
  cairo_surface_t* surface = shot->value().get();
  // The widget's allocation is the measure, so a picture of the whole document would fail if the
  // page were longer than the view.
  EXPECT_EQ(cairo_image_surface_get_width(surface),
            gtk_widget_get_allocated_width(page->web->widget()));
  EXPECT_EQ(cairo_image_surface_get_height(surface),
            gtk_widget_get_allocated_height(page->web->widget()));
}

TEST_F(WebViewWrapper, AnswersPendingWhenTheWrapperDiesAreDropped) {
  WebRig rig;
  auto page = rig.open(rig.site->origin() + "/");
  ASSERT_TRUE(page);
  // The extra reference keeps the WebKit view alive after its wrapper is gone; it is given back at
  // the end.
  WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_ref(page->web->view()));
  int answered = 0;
  page->web->evaluate("new Promise((r) => setTimeout(() => r(1), 50))",
                      [&](ScriptResult) { ++answered; });
  page->web->callAsync("return 2;", "{}", [&](ScriptResult) { ++answered; });
  page->web->snapshot([&](std::optional<Surface>) { ++answered; });
  // The loop has not run since the three requests were made, so they are still pending when the
  // wrapper goes.
  page->web.reset();
  // The view lives on and still runs scripts; the wrapper's answers never come.
  bool later = false;
  // This goes straight to WebKit, past the wrapper. The callback only sets the flag and ignores
  // the result; running the loop until then gives stray answers a chance to show up in the
  // counter.
  webkit_web_view_evaluate_javascript(
      view, "new Promise((r) => setTimeout(() => r(3), 100))", -1, nullptr, nullptr, nullptr,
      +[](GObject*, GAsyncResult*, gpointer done) { *static_cast<bool*>(done) = true; }, &later);
  ASSERT_TRUE(run_until([&] { return later; }));
  EXPECT_EQ(answered, 0);
  g_object_unref(view);
}

}  // namespace
}  // namespace qm::desktop

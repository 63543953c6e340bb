// The find bar over a real page: key presses as GDK events into the window,
// WebKit's find controller, the bar's widgets.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "gtk/find_bar.h"
#include "tests/gtk/web_rig.h"
#include "tests/support/key_press.h"
#include "tests/support/screenshot.h"

namespace qm::desktop {
namespace {

using testing::run_until;
using testing::WebRig;

void press(GtkWidget* window, guint keyval, guint state = 0) {
  testing::pressKey(window, keyval, state);
}

// A window laid out as a browser tab: the web view with the bar over it.
struct FindWindow {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  std::unique_ptr<WebView> web;
  std::unique_ptr<FindBar> bar;
  int finished = 0;

  explicit FindWindow(WebRig& rig) : web(std::make_unique<WebView>(*rig.bridge)) {
    bar = std::make_unique<FindBar>(web->view());
    gtk_window_set_default_size(GTK_WINDOW(window), 900, 600);
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), web->widget());
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), bar->widget());
    gtk_container_add(GTK_CONTAINER(window), overlay);
    web->signals.loadChanged = [this](int event) {
      if (event == WEBKIT_LOAD_FINISHED) ++finished;
    };
    gtk_widget_show_all(window);
  }
  ~FindWindow() {
    bar.reset();
    web.reset();
    gtk_widget_destroy(window);
  }
  std::string status() const { return gtk_label_get_text(GTK_LABEL(bar->statusLabel())); }
  bool shown() const { return gtk_widget_get_visible(bar->widget()); }
};

// The id of the element around the page's selection.
constexpr const char* kSelected =
    "(() => { const s = getSelection(); if (!s.rangeCount) return null;"
    " let n = s.anchorNode; while (n && !n.id) n = n.parentNode; return n ? n.id : null; })()";

class FindBarPage : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

  bool selects(WebRig& rig, FindWindow& w, const std::string& id) {
    const std::string want = "\"" + id + "\"";
    return run_until([&] { return rig.eval(*w.web, kSelected).json == want; });
  }
};

TEST_F(FindBarPage, ReturnStepsThroughTheMatchesBothWaysAndTheStatusFollows) {
  WebRig rig;
  FindWindow w(rig);
  webkit_web_view_load_uri(w.web->view(), (rig.site->origin() + "/long").c_str());
  ASSERT_TRUE(run_until([&] { return w.finished > 0; }));
  EXPECT_FALSE(w.shown());

  w.bar->model().show();
  EXPECT_TRUE(w.shown());
  EXPECT_TRUE(gtk_widget_is_focus(w.bar->entry()));
  gtk_entry_set_text(GTK_ENTRY(w.bar->entry()), "NEEDLE");
  ASSERT_TRUE(selects(rig, w, "match-1"));
  press(w.window, GDK_KEY_Return);
  ASSERT_TRUE(selects(rig, w, "match-2"));
  press(w.window, GDK_KEY_KP_Enter);
  ASSERT_TRUE(selects(rig, w, "match-3"));
  press(w.window, GDK_KEY_Return);
  ASSERT_TRUE(selects(rig, w, "match-1"));
  press(w.window, GDK_KEY_Return, GDK_SHIFT_MASK);
  ASSERT_TRUE(selects(rig, w, "match-3"));
  EXPECT_EQ(w.status(), "");

  gtk_entry_set_text(GTK_ENTRY(w.bar->entry()), "absentword");
  ASSERT_TRUE(run_until([&] { return w.status() == "Not found"; }));
  gtk_entry_set_text(GTK_ENTRY(w.bar->entry()), "");
  ASSERT_TRUE(run_until([&] { return w.status().empty(); }));
}

TEST_F(FindBarPage, EscapeAndDoneHideKeepTheTextAndTheWindowsFindNextBringsItBack) {
  WebRig rig;
  FindWindow w(rig);
  webkit_web_view_load_uri(w.web->view(), (rig.site->origin() + "/long").c_str());
  ASSERT_TRUE(run_until([&] { return w.finished > 0; }));
  for (const bool byKey : {true, false}) {
    SCOPED_TRACE(byKey ? "Escape" : "Done");
    const char* absent = byKey ? "absentword" : "otherabsentword";
    w.bar->model().show();
    gtk_entry_set_text(GTK_ENTRY(w.bar->entry()), absent);
    ASSERT_TRUE(run_until([&] { return w.status() == "Not found"; }));
    if (byKey) {
      press(w.window, GDK_KEY_Escape);
    } else {
      gtk_button_clicked(GTK_BUTTON(w.bar->doneButton()));
    }
    EXPECT_FALSE(w.shown());
    EXPECT_EQ(w.status(), "");
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(w.bar->entry())), absent);
    EXPECT_TRUE(gtk_widget_is_focus(w.web->widget()));
  }
  // Find Next while hidden: shown, field focused, the kept text searched.
  gtk_entry_set_text(GTK_ENTRY(w.bar->entry()), "needle");
  w.bar->model().close();
  w.bar->model().find(false);
  EXPECT_TRUE(w.shown());
  EXPECT_TRUE(gtk_widget_is_focus(w.bar->entry()));
  ASSERT_TRUE(selects(rig, w, "match-1"));
}

TEST_F(FindBarPage, TheBarReadingNotFoundOverThePage) {
  WebRig rig;
  FindWindow w(rig);
  gtk_window_move(GTK_WINDOW(w.window), 0, 0);
  webkit_web_view_load_uri(w.web->view(), (rig.site->origin() + "/long").c_str());
  ASSERT_TRUE(run_until([&] { return w.finished > 0; }));
  w.bar->model().show();
  gtk_entry_set_text(GTK_ENTRY(w.bar->entry()), "absentword");
  ASSERT_TRUE(run_until([&] { return w.status() == "Not found"; }));
  run_until([] { return !gtk_events_pending(); });
  const auto shot = testing::takeScreenshot("find-bar-not-found");
  ASSERT_TRUE(shot);
  EXPECT_TRUE(std::filesystem::exists(shot->file));
}

TEST_F(FindBarPage, AResultArrivingAfterTheBarIsGoneIsDropped) {
  WebRig rig;
  FindWindow w(rig);
  webkit_web_view_load_uri(w.web->view(), (rig.site->origin() + "/long").c_str());
  ASSERT_TRUE(run_until([&] { return w.finished > 0; }));
  int answers = 0;
  WebKitFindController* finder = webkit_web_view_get_find_controller(w.web->view());
  const gulong found = g_signal_connect(
      finder, "found-text",
      G_CALLBACK(+[](WebKitFindController*, guint, gpointer n) { ++*static_cast<int*>(n); }),
      &answers);
  gtk_entry_set_text(GTK_ENTRY(w.bar->entry()), "needle");
  w.bar->model().find(false);
  gtk_widget_destroy(w.bar->widget());
  w.bar.reset();  // the window's tab closes before WebKit answers
  ASSERT_TRUE(run_until([&] { return answers > 0; }));
  g_signal_handler_disconnect(finder, found);
}

}  // namespace
}  // namespace qm::desktop

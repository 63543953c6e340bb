// The settings window on the virtual display, over the real supervisor on the
// fake ports and real settings in a temporary home: one window kept across
// closing, its fixed size whatever the texts, the login switch against a real
// autostart folder, the port field's commits, and screenshots of the panes.
#include "gtk/settings_window.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "core/settings/app_settings.h"
#include "core/platform/desktop.h"
#include "core/settings_window/login_item.h"
#include "gtk/gtk_shell_ui.h"
#include "support/wait.h"
#include "tests/core/support/supervisor_fakes.h"
#include "tests/support/key_press.h"
#include "tests/support/find_widget.h"
#include "tests/support/screenshot.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using testing::SupervisorRig;

using testing::findNamed;

// Drives one settings window through a real GTK main loop and checks what it shows, stores and
// writes to disk. WindowRig wires a supervisor rig, a login switch and a settings model together,
// and its showSettings callback builds the window on the first call and presents the same one
// afterwards. Each test shows the window first, acts on a widget found by name, then pumps the
// executor and GTK in turn before reading widgets, settings or files. Helpers such as named() and
// allocatedAt() use the window directly, so they need that first show.
int settingsToplevels() {
  int count = 0;
  // GTK lists hidden toplevels too, so a window that was closed but kept still counts.
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w; w = w->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
    if (title && std::string(title) == "Quillmere Settings") ++count;
  }
  // The list belongs to the caller but the windows in it do not, so just the list is freed.
  g_list_free(all);
  return count;
}

// The window over a supervisor rig, shown the way the app shows it.
struct WindowRig {
  // The order of the steps matters: the login switch is built on the item, the action on the
  // switch, and the model takes pointers to objects that must exist by then.
  WindowRig() : desktop(rig.hooks) {
    autostart = rig.home.config / "autostart";
    item = std::make_unique<AutostartLoginItem>(
        AutostartLoginItem::Setup{autostart, "/opt/quillmere/bin/quillmere", false, std::nullopt});
    login = std::make_unique<LoginSwitch>(*item);
    actions = g_simple_action_group_new();
    // Publishes the switch as an action in the group, which is how the login test can read its
    // state by the name "launch-at-login".
    installLoginAction(G_ACTION_MAP(actions), *login);
    SettingsModel::Setup s;
    s.executor = rig.exec;
    s.settings = rig.settings.get();
    s.server = rig.controller.get();
    s.paths = &rig.paths;
    s.desktop = &desktop;
    s.login = login.get();
    model = std::make_unique<SettingsModel>(std::move(s));
    // Nothing is built here. The callback captures this rig by address, so the rig must stay where
    // it was made for as long as ui can call it.
    ui.setSettingsWindow([this] {
      // An existing window is reused, which keeps its widget pointers and its current page across
      // a close.
      if (!window)
        window = std::make_unique<SettingsWindow>(*model, G_ACTION_GROUP(actions), nullptr);
      window->present();
    });
  }
  // The window goes first, while the model and the action group it was given still exist. The
  // remaining members then fall in reverse order of declaration, with the supervisor rig last.
  ~WindowRig() {
    window.reset();
    g_object_unref(actions);
  }

  // Runs the supervisor's and the display's pending work until both are idle.
  void pump() {
    // Work on one side can queue work on the other, so the rounds go on until one finds both idle.
    // The limit of 50 keeps a source that never runs dry from hanging the test; pump() then simply
    // returns.
    for (int round = 0; round < 50; ++round) {
      bool busy = rig.exec->runReady() > 0;
      while (gtk_events_pending()) {
        // FALSE means do not block: an event that vanished since the check costs nothing.
        gtk_main_iteration_do(FALSE);
        busy = true;
      }
      if (!busy) return;
    }
  }
  // Pumps until `ready` holds; false when it never does.
  bool until(const std::function<bool()>& ready) {
    // Pumping comes before the test of the condition, so the condition sees the effects of work
    // that was already queued.
    return qm::testing::eventually([&] {
      pump();
      return ready();
    });
  }
  // The window must have been shown once, since the pointer is null before that.
  GtkWidget* named(const std::string& name) const { return findNamed(window->window(), name); }
  fs::path entry() const { return autostart / "org.quillmere.Quillmere.desktop"; }
  // Presenting a window only asks for a size; GTK allots it later in the main loop, so this waits.
  // It measures the notebook, and also wants the window mapped so that a size left from before
  // hiding does not count.
  bool allocatedAt(int width, int height) {
    return until([&] {
      GtkAllocation a;
      gtk_widget_get_allocation(GTK_WIDGET(window->notebook()), &a);
      return gtk_widget_get_mapped(window->window()) && a.width == width && a.height == height;
    });
  }

  // Declared first because the desktop, the model and the login folder are all set up from it, so
  // it is destroyed after them.
  SupervisorRig rig;
  RecordingDesktop desktop;
  fs::path autostart;
  std::unique_ptr<AutostartLoginItem> item;
  std::unique_ptr<LoginSwitch> login;
  // An owned reference held in a plain pointer, released in the destructor.
  GSimpleActionGroup* actions = nullptr;
  std::unique_ptr<SettingsModel> model;
  GtkShellUi ui;
  // Null until the first showSettings().
  std::unique_ptr<SettingsWindow> window;
};

class SettingsWindowTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes googletest skip the test body, so no test touches GTK without a
  // display.
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};

TEST_F(SettingsWindowTest, IsOneFixedSizeWindowKeptAcrossClosingOnTheTabLeftOpen) {
  WindowRig w;
  // Two shows in a row must give one window, not two.
  w.ui.showSettings();
  w.ui.showSettings();
  ASSERT_TRUE(w.window);
  // Kept for the comparison after reopening: the same pointer then proves the window was not
  // rebuilt.
  GtkWidget* first = w.window->window();
  EXPECT_EQ(settingsToplevels(), 1);
  EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(first)));
  EXPECT_EQ(gtk_notebook_get_n_pages(w.window->notebook()), 4);
  ASSERT_TRUE(w.allocatedAt(620, 560));

  // Long texts change nothing: the path loses its middle, the lines scroll.
  w.rig.settings->codeRoot.set("/" + std::string(399, 'c'));
  std::string lines;
  // Forty lines are far more than the pane has room for, so a text area that grew with its content
  // would push the height past 560.
  for (int i = 0; i < 40; ++i) lines += "VELDMARK_LINE_" + std::to_string(i) + "=value\n";
  w.rig.settings->extraEnvironment.set(lines);
  // The size is checked on each of the four pages, because a page could ask for more room once it
  // is the current one.
  for (int page = 0; page < 4; ++page) {
    gtk_notebook_set_current_page(w.window->notebook(), page);
    EXPECT_TRUE(w.allocatedAt(620, 560)) << "page " << page;
  }
  int width = 0, height = 0;
  // The window's own size is asked for as well as the notebook's, so growth outside the notebook
  // would also be caught.
  gtk_window_get_size(GTK_WINDOW(first), &width, &height);
  EXPECT_EQ(width, 620);
  EXPECT_EQ(height, 560);

  // The loop above ended on page 3. Page 1 differs from that and from the first page, so finding
  // it again after reopening shows that the choice was kept.
  gtk_notebook_set_current_page(w.window->notebook(), 1);
  // gtk_window_close() delivers its delete event later from the main loop, hence the wait on the
  // next line.
  gtk_window_close(GTK_WINDOW(first));
  ASSERT_TRUE(w.until([&] { return !gtk_widget_get_visible(first); }));
  EXPECT_EQ(settingsToplevels(), 1) << "closing hides the window, it is kept";
  w.ui.showSettings();
  EXPECT_EQ(w.window->window(), first);
  EXPECT_TRUE(gtk_widget_get_visible(first));
  EXPECT_EQ(gtk_notebook_get_current_page(w.window->notebook()), 1);
  EXPECT_EQ(settingsToplevels(), 1);
}

TEST_F(SettingsWindowTest, EscapeAndCtrlWCloseItFromTheKeyboard) {
  WindowRig w;
  // Two pairs that close and two near misses: adding Shift to Ctrl+W, or pressing w without Ctrl,
  // must leave the window open.
  const struct {
    unsigned keyval;
    unsigned state;
    bool closes;
  } cases[] = {{GDK_KEY_Escape, 0, true},
               {GDK_KEY_w, GDK_CONTROL_MASK, true},
               {GDK_KEY_W, GDK_CONTROL_MASK | GDK_SHIFT_MASK, false},
               {GDK_KEY_w, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(gdk_keyval_name(c.keyval));
    w.ui.showSettings();
    GtkWidget* window = w.window->window();
    ASSERT_TRUE(w.until([&] { return gtk_widget_get_mapped(window); }));
    // From the tab strip and from the port field alike.
    for (GtkWidget* focus : {GTK_WIDGET(w.window->notebook()), w.named("qm-port")}) {
      ASSERT_TRUE(focus);
      // The key pressed for the previous focus may have hidden the window, so it is shown again
      // for this one.
      w.ui.showSettings();
      ASSERT_TRUE(w.until([&] { return gtk_widget_get_mapped(window); }));
      // The port field sits on page 1, which must be current before the field can take the focus.
      gtk_notebook_set_current_page(w.window->notebook(), focus == w.named("qm-port") ? 1 : 0);
      gtk_widget_grab_focus(focus);
      testing::pressKey(window, c.keyval, c.state);
      w.pump();
      // One comparison serves both kinds of case: hidden must equal the expected outcome, so a key
      // that should do nothing fails the test if it closes the window.
      EXPECT_EQ(!gtk_widget_get_visible(window), c.closes);
    }
  }
  EXPECT_EQ(settingsToplevels(), 1) << "hidden, kept";
}

// Every label's text under `root`.
void labelTexts(GtkWidget* root, std::vector<std::string>& out) {
  if (GTK_IS_LABEL(root)) out.emplace_back(gtk_label_get_text(GTK_LABEL(root)));
  // A widget that is not a container ends the descent. A label has been recorded by then.
  if (!GTK_IS_CONTAINER(root)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  for (GList* c = children; c; c = c->next) labelTexts(GTK_WIDGET(c->data), out);
  // The children stay owned by their container, so freeing the list leaves them alone.
  g_list_free(children);
}

TEST_F(SettingsWindowTest, TheStatusItemIsNamedForWhereItIsOnLinux) {
  WindowRig w;
  w.ui.showSettings();
  std::vector<std::string> texts;
  // The walk follows containers rather than what is on screen, so labels on pages that are not
  // current are read too.
  labelTexts(w.window->window(), texts);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Show in the system tray"), texts.end());
  for (const auto& t : texts) EXPECT_EQ(t.find("menu bar"), std::string::npos) << t;
}

TEST_F(SettingsWindowTest, TheLoginSwitchWritesAndRemovesTheEntryAndShowsABlockedFolder) {
  WindowRig w;
  w.ui.showSettings();
  ASSERT_TRUE(w.allocatedAt(620, 560));
  GtkWidget* sw = w.named("qm-login");
  GtkWidget* error = w.named("qm-login-error");
  ASSERT_TRUE(sw && error);
  EXPECT_FALSE(gtk_switch_get_active(GTK_SWITCH(sw)));

  // Setting the switch from code emits the same signals as a click, so the whole path to the
  // autostart folder runs.
  gtk_switch_set_active(GTK_SWITCH(sw), TRUE);
  w.pump();
  EXPECT_TRUE(fs::is_regular_file(w.entry()));
  EXPECT_TRUE(gtk_switch_get_active(GTK_SWITCH(sw)));
  // The state comes back as a new reference, which is why it is released below. It must agree with
  // the switch, as both stand for the same setting.
  GVariant* state = g_action_group_get_action_state(G_ACTION_GROUP(w.actions), "launch-at-login");
  EXPECT_TRUE(g_variant_get_boolean(state));
  g_variant_unref(state);
  gtk_switch_set_active(GTK_SWITCH(sw), FALSE);
  w.pump();
  EXPECT_FALSE(fs::exists(w.entry()));
  EXPECT_FALSE(gtk_widget_get_visible(error));

  // A file where the folder should be: the switch goes back off under the
  // system's message, in red.
  fs::remove_all(w.autostart);
  // The stream is a temporary, so the file is written and closed before the switch is turned.
  std::ofstream(w.autostart) << "in the way";
  gtk_switch_set_active(GTK_SWITCH(sw), TRUE);
  w.pump();
  // A GtkSwitch has two values: active is where the knob stands and state is what the setting
  // behind it is. Both must be off again, or the switch would show a half-made change.
  EXPECT_FALSE(gtk_switch_get_active(GTK_SWITCH(sw)));
  EXPECT_FALSE(gtk_switch_get_state(GTK_SWITCH(sw)));
  EXPECT_TRUE(gtk_widget_get_visible(error));
  const std::string shown = gtk_label_get_text(GTK_LABEL(error));
  // The message is the path that failed followed by the system's text for ENOTDIR.
  EXPECT_EQ(shown, w.autostart.string() + ": Not a directory");
  state = g_action_group_get_action_state(G_ACTION_GROUP(w.actions), "launch-at-login");
  EXPECT_FALSE(g_variant_get_boolean(state));
  g_variant_unref(state);
  // Coming back to the pane keeps the message.
  gtk_notebook_set_current_page(w.window->notebook(), 1);
  gtk_notebook_set_current_page(w.window->notebook(), 0);
  w.pump();
  EXPECT_TRUE(gtk_widget_get_visible(error));
  EXPECT_EQ(fs::is_regular_file(w.autostart), true) << "the blocking file is left alone";
}

TEST_F(SettingsWindowTest, ThePortFieldClampsOnReturnAndOnLeavingIt) {
  WindowRig w;
  w.ui.showSettings();
  gtk_notebook_set_current_page(w.window->notebook(), 1);
  ASSERT_TRUE(w.allocatedAt(620, 560));
  GtkWidget* port = w.named("qm-port");
  ASSERT_TRUE(port);
  // The starting value differs from each value typed below, so every later change in the text
  // comes from a commit.
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(port)), "8788");

  // Below the range: 80 becomes 1024 in the field, in the live setting and in the stored defaults.
  gtk_entry_set_text(GTK_ENTRY(port), "80");
  gtk_widget_activate(port);  // Return
  w.pump();
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(port)), "1024");
  EXPECT_EQ(w.rig.settings->port.get(), 1024);
  EXPECT_EQ(w.rig.settings->defaults().integer("port"), 1024);

  // Above the range: 70000 becomes 65535. This time no Return follows, so leaving the field has to
  // commit it.
  gtk_entry_set_text(GTK_ENTRY(port), "70000");
  // The event is built by hand so that the commit does not depend on which window the display
  // gives the focus to.
  GdkEvent* out = gdk_event_new(GDK_FOCUS_CHANGE);
  // gdk_event_free() drops a reference on the event's window, so the event is given one of its
  // own.
  out->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(port)));
  out->focus_change.in = FALSE;
  gboolean handled = FALSE;
  // This signal returns a boolean, and g_signal_emit_by_name() needs a place to store it even
  // though the value is not used here.
  g_signal_emit_by_name(port, "focus-out-event", out, &handled);
  gdk_event_free(out);
  w.pump();
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(port)), "65535");
  EXPECT_EQ(w.rig.settings->port.get(), 65535);

  // The comma makes this no number. It must be read neither as 8 nor as 8788, and nothing is
  // stored.
  gtk_entry_set_text(GTK_ENTRY(port), "8,788");
  gtk_widget_activate(port);
  w.pump();
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(port)), "65535") << "the stored value shows again";
  EXPECT_EQ(w.rig.settings->port.get(), 65535);
}

TEST_F(SettingsWindowTest, ScreenshotsOfThePanes) {
  WindowRig w;
  w.rig.startRunning({{"pid", 5120},
                      {"runtime", "native"},
                      {"version", "2.0.0"},
                      {"degraded", {"search index is rebuilding", "disk nearly full"}}});
  // The folder was never made, which brings up the "qm-missing" warning checked below.
  w.rig.settings->codeRoot.set((w.rig.paths.home() / "Missing").string());
  w.rig.settings->port.set(9000);
  w.rig.settings->extraEnvironment.set(
      "VELDMARK_INDEX_MAX_FILE_MIB=4\nVELDMARK_BIND=0.0.0.0:9000\n");
  w.ui.showSettings();
  ASSERT_TRUE(w.allocatedAt(620, 560));
  GtkWidget* banner = w.named("qm-banner");
  ASSERT_TRUE(banner);
  EXPECT_TRUE(w.until([&] { return gtk_widget_get_visible(banner); }));
  EXPECT_TRUE(gtk_widget_get_visible(w.named("qm-missing")));

  // Kept outside the waits so that a failure message can name the last picture taken.
  std::optional<testing::Screenshot> shot;
  // The warning's red and the banner's orange tint are on screen.
  EXPECT_TRUE(w.until([&] {
    // Being mapped does not mean being painted, so a new picture is taken on each try until the
    // colours appear.
    shot = testing::takeScreenshot("settings-general");
    return shot && shot->count(0xc01c28, 40) > 20 && shot->count(0xe66100, 40) > 10;
  })) << (shot ? shot->file.string() : "no screenshot");

  gtk_notebook_set_current_page(w.window->notebook(), 1);
  EXPECT_TRUE(w.until([&] {
    return gtk_widget_get_mapped(w.named("qm-process")) &&
           gtk_widget_get_mapped(w.named("qm-degraded"));
  }));
  EXPECT_TRUE(w.until([&] {
    shot = testing::takeScreenshot("settings-server");
    return shot && shot->count(0xe66100, 40) > 10;
  }));

  // The red found on the first pane was another warning's. Here it has to come from this page.
  gtk_notebook_set_current_page(w.window->notebook(), 3);
  EXPECT_TRUE(w.until([&] {
    shot = testing::takeScreenshot("settings-advanced");
    return shot && shot->count(0xc01c28, 40) > 20;
  })) << "the exposure warning shows";
}

}  // namespace
}  // namespace qm::desktop

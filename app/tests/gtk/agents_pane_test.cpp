// The Agents tab, the update check section and the update dialog on the
// virtual display: a real install into a temporary home, the command read back
// from the clipboard, a check of a local feed answered in a dialog, and
// screenshots of each.
#include "gtk/agents_pane.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fstream>

#include "core/settings/app_settings.h"
#include "core/platform/desktop.h"
#include "core/settings_window/login_item.h"
#include "core/settings/settings_store.h"
#include "core/updates/updates.h"
#include "gtk/gtk_shell_ui.h"
#include "gtk/settings_window.h"
#include "support/wait.h"
#include "tests/core/support/supervisor_fakes.h"
#include "tests/support/find_widget.h"
#include "tests/support/screenshot.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using testing::SupervisorRig;

using testing::findNamed;

// Every text label under `root`, in tree order, joined by "|".
std::string texts(GtkWidget* root) {
  std::string out;
  // Only a label's own visible flag is tested, and hidden containers are still walked, so a label
  // inside a hidden parent is counted unless it is hidden itself.
  if (GTK_IS_LABEL(root) && gtk_widget_get_visible(root)) {
    out += std::string(gtk_label_get_text(GTK_LABEL(root))) + "|";
  }
  if (GTK_IS_CONTAINER(root)) {
    // The list belongs to the caller but the widgets in it do not, so only the list is freed.
    GList* children = gtk_container_get_children(GTK_CONTAINER(root));
    for (GList* c = children; c; c = c->next) out += texts(GTK_WIDGET(c->data));
    g_list_free(children);
  }
  return out;
}

// Settings window, Agents tab and update section over one SupervisorRig. The models are built in
// the constructor, the widgets only in show(), so a test can start the updates first. Member order
// matters: rig comes before what borrows its hooks, executor and settings, and model comes after
// the updates and login it points to, so it is destroyed before them.
struct PaneRig {
  explicit PaneRig(const testing::Vars& hookVars = {}) : rig(hookVars), desktop(rig.hooks) {
    fs::create_directories(SkillInstaller::skillFile(resources).parent_path());
    // The stream is a temporary, closed at the end of the statement, so the skill file is complete
    // on disk before the installer is made.
    std::ofstream(SkillInstaller::skillFile(resources)) << "---\nname: quillmere\n---\n";
    installer = std::make_unique<SkillInstaller>(
        SkillInstaller::Setup{resources, rig.paths.home(), false, std::nullopt});
    agents = std::make_unique<AgentsModel>(*installer);
    item = std::make_unique<AutostartLoginItem>(AutostartLoginItem::Setup{
        rig.home.config / "autostart", "/opt/quillmere/bin/quillmere", false, std::nullopt});
    login = std::make_unique<LoginSwitch>(*item);
    actions = g_simple_action_group_new();
    installLoginAction(G_ACTION_MAP(actions), *login);

    Updates::Setup u;
    // Updates and the settings model share the rig's executor, which is what lets pump() run the
    // work of both.
    u.executor = rig.exec;
    u.hooks = &rig.hooks;
    u.store = &rig.settings->defaults();
    u.reader = &reader;
    u.ui = &ui;
    u.desktop = &desktop;
    u.key = "key";
    u.build = "200";
    updates = std::make_unique<Updates>(std::move(u));

    SettingsModel::Setup s;
    s.executor = rig.exec;
    s.settings = rig.settings.get();
    s.server = rig.controller.get();
    s.paths = &rig.paths;
    s.desktop = &desktop;
    s.login = login.get();
    s.updatesAvailable = [this] { return updates->hasController(); };
    model = std::make_unique<SettingsModel>(std::move(s));
  }
  ~PaneRig() {
    // The pane was built inside the window's slot, so it goes before the window; the window was
    // handed the action group, so it goes before the rig's reference to that is dropped. show()
    // relies on the same order.
    pane.reset();
    window.reset();
    g_object_unref(actions);
  }
  // To show a second window, reset pane and then window first: assigning window here would
  // otherwise destroy the old one while the old pane still exists.
  void show() {
    window = std::make_unique<SettingsWindow>(*model, G_ACTION_GROUP(actions), nullptr);
    pane = std::make_unique<AgentsPane>(window->agentsSlot(), *agents, *rig.settings,
                                        [this](const std::string& text) { ui.copyText(text); });
    if (updates->hasController()) {
      addUpdateSettings(window->updatesSlot(), updates->automaticChecks(),
                        [this](bool on) { updates->setAutomaticChecks(on); });
    }
    window->refresh();
    window->present();
  }
  // Alternates executor work and GTK events until a round finds neither, because each can queue
  // more of the other: a click handled in one round may post work that runs in the next. The limit
  // of 50 rounds ends the loop if the two keep feeding each other.
  void pump() {
    for (int round = 0; round < 50; ++round) {
      bool busy = rig.exec->runReady() > 0;
      while (gtk_events_pending()) {
        gtk_main_iteration_do(FALSE);
        busy = true;
      }
      if (!busy) return;
    }
  }
  // Pumps before each look, so the condition sees the effects of whatever was already queued.
  bool until(const std::function<bool()>& ready) {
    return qm::testing::eventually([&] {
      pump();
      return ready();
    });
  }
  // Needs a window, so it can be called only after show().
  GtkWidget* named(const std::string& name) const { return findNamed(window->window(), name); }

  SupervisorRig rig;
  qm::testing::TempDir dir;
  fs::path resources = dir / "share/quillmere";
  RecordingDesktop desktop;
  FileFeedReader reader{rig.exec};
  GtkShellUi ui;
  std::unique_ptr<SkillInstaller> installer;
  std::unique_ptr<AgentsModel> agents;
  std::unique_ptr<AutostartLoginItem> item;
  std::unique_ptr<LoginSwitch> login;
  GSimpleActionGroup* actions = nullptr;
  std::unique_ptr<Updates> updates;
  std::unique_ptr<SettingsModel> model;
  std::unique_ptr<SettingsWindow> window;
  std::unique_ptr<AgentsPane> pane;
};

class AgentsPaneTest : public ::testing::Test {
 protected:
  // gtk_init_check reports a missing display instead of ending the process, and a fatal failure in
  // SetUp keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};

TEST_F(AgentsPaneTest, InstallsFromItsButtonShowsTheRowsAndCopiesTheCommand) {
  PaneRig p;
  p.show();
  gtk_notebook_set_current_page(p.window->notebook(), 2);
  // A notebook maps only its current page, so a mapped button shows that the switch to page 2,
  // counted from 0, has taken effect.
  ASSERT_TRUE(p.until([&] { return gtk_widget_get_mapped(p.named("qm-install-skill")); }));
  GtkWidget* button = p.named("qm-install-skill");
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), "Install for All Agents");
  gtk_button_clicked(GTK_BUTTON(button));
  p.pump();
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), "Reinstall");
  const std::string shown = texts(p.window->agentsSlot());
  EXPECT_NE(shown.find("Claude Code|Up to date|"), std::string::npos) << shown;
  EXPECT_NE(shown.find("GitHub Copilot|Up to date|"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Other agents (~/.agents)|Up to date|"), std::string::npos) << shown;
  // The leading bar makes this match a whole label, not the end of a longer one.
  EXPECT_NE(shown.find("|Installed.|"), std::string::npos) << shown;
  std::optional<testing::Screenshot> shot;
  EXPECT_TRUE(p.until([&] {
    // Taken again on each try, since the widgets' state can change before the screen is painted.
    shot = testing::takeScreenshot("settings-agents-installed");
    return shot && shot->count(0x26a269, 40) > 30;  // the three green rows
  })) << (shot ? shot->file.string() : "no screenshot");

  // A copy deleted by hand: the button knows at once, the row at the next visit.
  fs::remove(p.rig.paths.home() / ".copilot/skills/quillmere/SKILL.md");
  // Nothing else happens between the deletion and the button's new label; the command checked
  // below must carry the same port.
  p.rig.settings->port.set(9000);
  p.pump();
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), "Install for All Agents");
  EXPECT_NE(texts(p.window->agentsSlot()).find("GitHub Copilot|Up to date|"), std::string::npos);
  // Setting the page that is already current does nothing, so the visit has to leave page 2 and
  // come back.
  gtk_notebook_set_current_page(p.window->notebook(), 0);
  gtk_notebook_set_current_page(p.window->notebook(), 2);
  p.pump();
  EXPECT_NE(texts(p.window->agentsSlot()).find("GitHub Copilot|Not installed|"), std::string::npos);
  EXPECT_TRUE(p.until([&] {
    shot = testing::takeScreenshot("settings-agents-one-missing");
    // Two green rows are left of three, so the threshold falls from 30 to 20.
    return shot && shot->count(0x26a269, 40) > 20;
  }));

  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(p.named("qm-agent-command"))),
               "curl -fsS http://localhost:9000/api/docs/agents");
  gtk_button_clicked(GTK_BUTTON(p.named("qm-copy-command")));
  p.pump();
  // Waits in a nested main loop and returns a new string, or null without text, which the caller
  // frees.
  gchar* copied = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  ASSERT_TRUE(copied);
  EXPECT_STREQ(copied, "curl -fsS http://localhost:9000/api/docs/agents");
  g_free(copied);
}

// The dialog GtkShellUi presented with `message`, if it is on screen.
GtkWidget* dialogWith(const std::string& message) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w && !found; w = w->next) {
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data)) &&
        texts(GTK_WIDGET(w->data)).find(message) != std::string::npos) {
      found = GTK_WIDGET(w->data);
    }
  }
  g_list_free(all);
  return found;
}

TEST_F(AgentsPaneTest, AnUpdateCheckOfALocalFeedAnswersInADialogAndTheSectionShows) {
  qm::testing::TempDir feedDir;
  const fs::path feed = feedDir / "update.json";
  std::ofstream(feed) << R"({"version":"2.1.0","build":"210","url":"https://quillmere.org/2.1.0"})";
  PaneRig p({{"VELDMARK_APP_FEED_URL", "file://" + feed.string()}});
  // Started before show(), which adds the update section only once there is a controller.
  p.updates->start();
  ASSERT_TRUE(p.updates->hasController());
  p.pump();
  // Start alone led to this check. The feed's build 210 is above the rig's 200, so it counts as
  // found.
  EXPECT_EQ(p.rig.traceOf("update"), std::vector<std::string>{"found 2.1.0 build 210"});

  p.show();
  GtkWidget* automatic = p.named("qm-automatic-updates");
  ASSERT_TRUE(automatic);
  ASSERT_TRUE(p.until([&] { return gtk_widget_get_mapped(automatic); }));
  EXPECT_TRUE(gtk_switch_get_active(GTK_SWITCH(automatic)));
  std::optional<testing::Screenshot> shot;
  EXPECT_TRUE(p.until([&] {
    shot = testing::takeScreenshot("settings-general-updates");
    return shot.has_value();
  }));
  gtk_switch_set_active(GTK_SWITCH(automatic), FALSE);
  p.pump();
  EXPECT_EQ(p.rig.settings->defaults().boolean("automaticallyCheckForUpdates"), false);

  p.updates->checkForUpdates();
  GtkWidget* dialog = nullptr;
  // The assignment is also the condition: the wait ends when the pointer is no longer null.
  ASSERT_TRUE(p.until([&] { return (dialog = dialogWith("Quillmere 2.1.0 is available.")); }));
  EXPECT_TRUE(p.until([&] {
    shot = testing::takeScreenshot("update-check-dialog");
    return shot.has_value();
  }));
  gtk_dialog_response(GTK_DIALOG(dialog), 1);
  p.pump();
  // The first entry is from the start, the second from the check asked for by hand, which reports
  // the same build again.
  EXPECT_EQ(p.rig.traceOf("update"),
            (std::vector<std::string>{"found 2.1.0 build 210", "found 2.1.0 build 210"}));

  // A window made later reads the flag the switch stored.
  p.pane.reset();
  p.window.reset();
  p.show();
  // The earlier pointer belonged to the destroyed window, so the switch is looked up anew.
  automatic = p.named("qm-automatic-updates");
  ASSERT_TRUE(automatic);
  EXPECT_FALSE(gtk_switch_get_active(GTK_SWITCH(automatic)));
}

}  // namespace
}  // namespace qm::desktop

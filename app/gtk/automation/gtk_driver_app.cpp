/*
 * Answers the automation's questions and carries out its commands by asking the live windows on
 * each call; only setup_ is kept in between. A tab is turned into its controller, and where needed
 * into the toplevel around it; operations that find neither report false or an error text, or do
 * nothing. menuBar() hands out items whose action strings menuEnabled() and performMenuItem() both
 * resolve through actionOf(). The script, picture and resize calls are coroutines that hold the
 * tab by value across their waits.
 */
#include "gtk/automation/gtk_driver_app.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>

#include "core/supervisor/server_controller.h"
#include "core/shell/app_delegate.h"
#include "core/shell/menu_commands.h"
#include "gtk/browser_window_controller.h"
#include "gtk/gtk_window_system.h"
#include "gtk/snapshot.h"
#include "gtk/webview/web_view.h"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;

// Null for an empty tab as well as for one of another type, so callers need just one check.
BrowserWindowController* controllerOf(const TabRef& tab) {
  return dynamic_cast<BrowserWindowController*>(tab.get());
}

// The toplevel the tab sits in, if any.
GtkWindow* toplevelOf(const TabRef& tab) {
  auto* c = controllerOf(tab);
  if (!c) return nullptr;
  GtkWidget* top = gtk_widget_get_toplevel(c->widget());
  // GTK returns the topmost ancestor, which for a page outside any window is not a window; hence
  // the type check.
  return GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

std::string titleOf(GtkWindow* window) {
  const char* t = gtk_window_get_title(window);
  return t ? t : "";
}

// The list does not own its windows and only its cells are freed, so `f` must not destroy a window
// while the walk goes on.
template <class F>
void forEachToplevel(F&& f) {
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) f(GTK_WINDOW(l->data));
  g_list_free(tops);
}

void centre(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // A window not yet realized has no GdkWindow, and so no monitor to centre it on.
  if (!gdk) return;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  // The work area's origin is added because it need not be 0: an area at y 30 and 1050 high puts a
  // window 700 high at 30 + 175 = 205.
  gtk_window_move(window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

}  // namespace

GtkDriverApp::GtkDriverApp(Setup setup) : setup_(std::move(setup)) {}

std::vector<TabRef> GtkDriverApp::list() const { return setup_.delegate->browsers(); }

bool GtkDriverApp::isKey(const TabRef& tab) const {
  auto* c = controllerOf(tab);
  return c && c->isKey();
}

bool GtkDriverApp::hasWindow(const TabRef& tab) const { return toplevelOf(tab) != nullptr; }

bool GtkDriverApp::appActive() const {
  bool active = false;
  forEachToplevel([&](GtkWindow* w) { active = active || gtk_window_is_active(w); });
  return active;
}

// Presents the tab without looking for its window first, unlike activate(), which also accepts an
// empty tab and then only activates the app.
void GtkDriverApp::bringForward(const TabRef& tab) {
  setup_.windows->activate();
  setup_.windows->present(tab);
}

automation::AppState GtkDriverApp::state() const {
  automation::AppState s;
  s.active = appActive();
  s.phase = setup_.server->phase();
  s.summary = setup_.server->summary();
  s.base = setup_.server->baseURL();
  forEachToplevel([&](GtkWindow* w) {
    // The first match in GTK's list is kept, for the key window here and for the modal one below.
    if (!s.keyWindow && gtk_window_is_active(w)) s.keyWindow = titleOf(w);
    if (!s.modal && gtk_window_get_modal(w) && gtk_widget_get_visible(GTK_WIDGET(w))) {
      s.modal = titleOf(w);
    }
  });
  for (const auto& tab : list()) {
    // Tabs that are not browser controllers are left out, so this can be shorter than list().
    if (auto* c = controllerOf(tab)) s.windows.push_back(c->driverState());
  }
  return s;
}

std::string GtkDriverApp::baseURL() const { return setup_.server->baseURL(); }

void GtkDriverApp::activate(const TabRef& tab) {
  setup_.windows->activate();
  if (tab && hasWindow(tab)) setup_.windows->present(tab);
}

void GtkDriverApp::load(const TabRef& tab, const std::string& url) {
  // Goes straight to the engine rather than through the controller's navigate(), so the page state
  // learns of the load from the view's signals.
  if (auto* c = controllerOf(tab)) webkit_web_view_load_uri(c->webView(), url.c_str());
}

// Failures come back as outcomes with a JSON "null" and a text, one for a missing controller and
// one for a page that never answered. An error in the script itself arrives in the page's own
// result.
Task<automation::ScriptOutcome> GtkDriverApp::callAsync(TabRef tab, std::string body) {
  auto* c = controllerOf(tab);
  if (!c) co_return automation::ScriptOutcome{false, "null", "no window or js"};
  // `tab` keeps the controller, and so its view, until the page answers.
  std::optional<ScriptResult> r = co_await c->web().callAsync(body, "{}");
  if (!r) co_return automation::ScriptOutcome{false, "null", "the page gave no answer"};
  co_return automation::ScriptOutcome{r->ok, r->json, r->error};
}

std::vector<Menu> GtkDriverApp::menuBar() {
  std::vector<Menu> bar = MainMenu::bar();
  for (auto& menu : bar) {
    // Only the Go menu has items made at opening time. They are asked for on each call and added
    // to this copy of the bar; without commands the menu keeps just its fixed items.
    if (menu.title != MainMenu::kGoTitle || !setup_.commands) continue;
    for (auto& item : setup_.commands->goMenuOpening()) menu.items.push_back(std::move(item));
  }
  return bar;
}

namespace {

// The action group and plain name behind a menu item's action, for the
// window of `tab` (else the app's active window).
std::pair<GActionGroup*, std::string> actionOf(GtkApplication* app, const TabRef& tab,
                                               const std::string& action) {
  // Both prefixes are four characters long, so "app.quit" gives the application's group and the
  // name "quit".
  if (action.starts_with("app.")) return {G_ACTION_GROUP(app), action.substr(4)};
  if (!action.starts_with("win.")) return {nullptr, ""};
  GtkWindow* window = toplevelOf(tab);
  if (!window) window = gtk_application_get_active_window(app);
  // Only an application window carries the "win." actions; a plain dialog that happens to be
  // active gives no group.
  if (!window || !GTK_IS_APPLICATION_WINDOW(window)) return {nullptr, ""};
  return {G_ACTION_GROUP(window), action.substr(4)};
}

}  // namespace

bool GtkDriverApp::menuEnabled(const TabRef& tab, const MenuItem& item) {
  if (item.action.empty()) return false;
  const auto [group, name] = actionOf(setup_.app, tab, item.action);
  // The action must exist before its enabled state is asked for.
  if (!group || !g_action_group_has_action(group, name.c_str()) ||
      !g_action_group_get_action_enabled(group, name.c_str())) {
    return false;
  }
  // The history items follow the page, as the menu's validation would.
  if (name == "go-back" || name == "go-forward") {
    // Back and Forward need the tab's own page, so they are off without a controller even if the
    // active window has the action.
    auto* c = controllerOf(tab);
    if (!c) return false;
    return name == "go-back" ? webkit_web_view_can_go_back(c->webView())
                             : webkit_web_view_can_go_forward(c->webView());
  }
  return true;
}

// Does not consult menuEnabled(); a caller that cares asks that first. An action without a known
// prefix is ignored.
void GtkDriverApp::performMenuItem(const TabRef& tab, const MenuItem& item) {
  const auto [group, name] = actionOf(setup_.app, tab, item.action);
  if (!group) return;
  // The new variant is floating and the activation takes it over, so there is nothing to release.
  GVariant* target = item.target ? g_variant_new_string(item.target->c_str()) : nullptr;
  g_action_group_activate_action(group, name.c_str(), target);
}

Task<automation::PictureOutcome> GtkDriverApp::snapshot(TabRef tab, std::string path) {
  auto* c = controllerOf(tab);
  if (!c) co_return automation::PictureOutcome{"", "no window or path"};
  std::optional<Picture> p = co_await writeWebViewPicture(c->web(), path);
  if (!p) co_return automation::PictureOutcome{"", "the page gave no picture"};
  // Size and error are both passed on, so a picture that was taken but met an error still reports
  // it.
  co_return automation::PictureOutcome{p->size, p->error};
}

Task<void> GtkDriverApp::resize(TabRef tab, double width, double height) {
  auto* c = controllerOf(tab);
  GtkWindow* top = toplevelOf(tab);
  if (!c || !top) co_return;
  // Rounded, then kept at 1 or more, since GTK takes no empty window size: 799.6 becomes 800, and
  // 0.2 becomes 1.
  const int w = std::max(1, static_cast<int>(std::lround(width)));
  const int h = std::max(1, static_cast<int>(std::lround(height)));
  GtkWidget* view = GTK_WIDGET(c->webView());
  const SteadyTime deadline = setup_.executor->now() + kResizePatience;
  bool synced = false;
  while (true) {
    const int vw = gtk_widget_get_allocated_width(view);
    const int vh = gtk_widget_get_allocated_height(view);
    if (vw == w && vh == h) {
      // A configure the display has not reported yet can still give the view
      // an older size: only a size that holds after a round trip to the
      // display, once its events have been handled, is the answer.
      if (synced) break;
      gdk_display_sync(gtk_widget_get_display(view));
      synced = true;
    } else {
      // The size moved, so an earlier round trip proves nothing and another is needed once it
      // fits.
      synced = false;
      int tw = 0, th = 0;
      gtk_window_get_size(top, &tw, &th);
      // The window grows by what the view lacks: for a view of 800 by 600 that is now 780 by 500
      // in a window of 800 by 560, it is asked to be 820 by 660.
      gtk_window_resize(top, std::max(1, tw + w - vw), std::max(1, th + h - vh));
    }
    // When time runs out the window keeps the size it reached and is still centred.
    if (setup_.executor->now() >= deadline) break;
    // The wait lets the main loop handle the resize and the events fetched by the sync; without it
    // the view's size could not change.
    const bool slept = co_await sleep(20ms);
    if (!slept) co_return;
    // The window may have closed meanwhile.
    if (toplevelOf(tab) != top) co_return;
  }
  centre(top);
}

void GtkDriverApp::quit() {
  // Uses the application's own "quit" action, so quitting from here runs the same handler as any
  // other use of that action.
  g_action_group_activate_action(G_ACTION_GROUP(setup_.app), "quit", nullptr);
}

}  // namespace qm::desktop

/*
 * Builds one menu model out of the toolkit-neutral MenuItem data and registers the GActions that
 * its items name. build() has to run before decorate(): it adds the application's actions, fills
 * the model and subscribes to server phase changes, while decorate() gives one window its own set
 * of actions and a menu bar over that same model. Choosing an item reaches either the shared
 * commands object or a function from the window table, which looks up the selected tab at that
 * moment. refillGo() rewrites one section of the model in place, so the menu bars already made
 * from it pick up the change.
 */
#include "gtk/main_menu_view.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

#include "core/settings/app_settings.h"
#include "core/browser/own_page.h"
#include "core/browser/page_zoom.h"
#include "core/platform/desktop.h"
#include "core/supervisor/server_controller.h"
#include "core/shell/app_delegate.h"
#include "core/shell/menu_commands.h"
#include "gtk/browser_window_controller.h"
#include "gtk/find_bar.h"
#include "gtk/gtk_window_system.h"

namespace qm::desktop {
namespace {

// Name of an action that is disabled from the start. Items that come without an action are pointed
// at it, so they show as greyed-out text.
constexpr std::string_view kNoAction = "no-watched-repos";

using WindowFn = void (*)(MainMenuView::Setup&, GtkWindow*);

// Callback data for one action of one window. `setup` points into the MainMenuView, so the view
// has to outlive the window's actions.
struct WindowAction {
  MainMenuView::Setup* setup;
  GtkWindow* window;
  WindowFn run;
};

// Null when the window has no selected tab, which is why callers test the result.
BrowserWindowController* selected(GtkWindow* window) {
  return GtkWindowSystem::selectedController(window);
}

// An edit command for the focused widget: an entry or text view edits itself.
bool editFocus(GtkWindow* window, std::string_view command) {
  GtkWidget* focus = gtk_window_get_focus(window);
  if (focus && GTK_IS_EDITABLE(focus)) {
    GtkEditable* e = GTK_EDITABLE(focus);
    if (command == "Cut") gtk_editable_cut_clipboard(e);
    if (command == "Copy") gtk_editable_copy_clipboard(e);
    if (command == "Paste" || command == "PasteAsPlainText") gtk_editable_paste_clipboard(e);
    if (command == "Delete") gtk_editable_delete_selection(e);
    // An end position of -1 means the end of the text.
    if (command == "SelectAll") gtk_editable_select_region(e, 0, -1);
    // The command counts as handled once an entry has the focus, whether or not a branch above
    // matched, so it does not go on to the page.
    return true;
  }
  if (focus && GTK_IS_TEXT_VIEW(focus)) {
    // These are the text view's own key-binding signals, so emitting them runs the same handlers
    // as its keyboard shortcuts.
    if (command == "Cut") g_signal_emit_by_name(focus, "cut-clipboard");
    if (command == "Copy") g_signal_emit_by_name(focus, "copy-clipboard");
    if (command == "Paste" || command == "PasteAsPlainText") {
      g_signal_emit_by_name(focus, "paste-clipboard");
    }
    if (command == "Delete") {
      // TRUE marks the deletion as the user's, so text tagged read-only is kept; the view's
      // editable flag decides for untagged text.
      gtk_text_buffer_delete_selection(gtk_text_view_get_buffer(GTK_TEXT_VIEW(focus)), TRUE,
                                       gtk_text_view_get_editable(GTK_TEXT_VIEW(focus)));
    }
    if (command == "SelectAll") g_signal_emit_by_name(focus, "select-all", TRUE);
    return true;
  }
  return false;
}

// The command is a template argument, so each instantiation is a plain function that fits WindowFn
// without captured state. The focused widget gets the first chance, and the selected tab's page is
// used only when editFocus() declines.
template <const char* Command>
void edit(MainMenuView::Setup&, GtkWindow* window) {
  if (editFocus(window, Command)) return;
  if (auto* tab = selected(window))
    webkit_web_view_execute_editing_command(tab->webView(), Command);
}

// These strings go to WebKit unchanged as editing command names and are also what editFocus()
// compares with, so their spelling matters. They are named arrays because a string literal cannot
// be a template argument.
constexpr char kUndo[] = "Undo";
constexpr char kRedo[] = "Redo";
constexpr char kCut[] = "Cut";
constexpr char kCopy[] = "Copy";
constexpr char kPaste[] = "Paste";
constexpr char kPastePlain[] = "PasteAsPlainText";
constexpr char kDelete[] = "Delete";
constexpr char kSelectAll[] = "SelectAll";

// Passes the selected tab's address through canonical() with the server's port as it is at the
// time of the call. With no tab or no address the result is empty, and the copy and open actions
// then do nothing.
std::optional<std::string> pageLink(MainMenuView::Setup& s, GtkWindow* window) {
  auto* tab = selected(window);
  if (!tab) return std::nullopt;
  const auto url = tab->currentURL();
  if (!url) return std::nullopt;
  return canonical(*url, s.server->port());
}

// Every tab follows the setting.
void setZoom(MainMenuView::Setup& s, double zoom) { s.settings->pageZoom.set(zoom); }

// Names stand without the "win." prefix, which GTK adds for actions found in a window's own map.
// The lambdas must stay captureless to convert to WindowFn; what they need arrives as arguments.
const std::vector<std::pair<const char*, WindowFn>>& windowActions() {
  static const std::vector<std::pair<const char*, WindowFn>> actions = {
      {"copy-page-link",
       [](MainMenuView::Setup& s, GtkWindow* w) {
         if (auto link = pageLink(s, w)) s.ui->copyText(*link);
       }},
      {"open-page-in-browser",
       [](MainMenuView::Setup& s, GtkWindow* w) {
         if (auto link = pageLink(s, w)) s.desktop->open_url(*link);
       }},
      {"undo", edit<kUndo>},
      {"redo", edit<kRedo>},
      {"cut", edit<kCut>},
      {"copy", edit<kCopy>},
      {"paste", edit<kPaste>},
      {"paste-as-plain-text", edit<kPastePlain>},
      {"delete", edit<kDelete>},
      {"select-all", edit<kSelectAll>},
      {"reload-page",
       [](MainMenuView::Setup&, GtkWindow* w) {
         if (auto* tab = selected(w)) tab->reloadPage();
       }},
      {"reload-ignoring-cache",
       [](MainMenuView::Setup&, GtkWindow* w) {
         if (auto* tab = selected(w)) tab->reloadPageFromOrigin();
       }},
      {"show-find-bar",
       [](MainMenuView::Setup&, GtkWindow* w) {
         if (auto* tab = selected(w)) tab->findBar().model().show();
       }},
      {"find-next",
       [](MainMenuView::Setup&, GtkWindow* w) {
         if (auto* tab = selected(w)) tab->findBar().model().find(false);
       }},
      {"find-previous",
       [](MainMenuView::Setup&, GtkWindow* w) {
         if (auto* tab = selected(w)) tab->findBar().model().find(true);
       }},
      {"actual-size", [](MainMenuView::Setup& s, GtkWindow*) { setZoom(s, 1.0); }},
      {"zoom-in", [](MainMenuView::Setup& s,
                     GtkWindow*) { setZoom(s, zoomedIn(s.settings->pageZoom.get())); }},
      {"zoom-out", [](MainMenuView::Setup& s,
                      GtkWindow*) { setZoom(s, zoomedOut(s.settings->pageZoom.get())); }},
      {"toggle-full-screen",
       [](MainMenuView::Setup&, GtkWindow* w) {
         // There is no GdkWindow until the window is realized; the state then counts as not full
         // screen and the request is to enter it.
         GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
         if (gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN)) {
           gtk_window_unfullscreen(w);
         } else {
           gtk_window_fullscreen(w);
         }
       }},
      {"go-back",
       [](MainMenuView::Setup&, GtkWindow* w) {
         if (auto* tab = selected(w)) tab->goBack();
       }},
      {"go-forward",
       [](MainMenuView::Setup&, GtkWindow* w) {
         if (auto* tab = selected(w)) tab->goForward();
       }},
      {"go-home",
       [](MainMenuView::Setup&, GtkWindow* w) {
         if (auto* tab = selected(w)) tab->goHome();
       }},
      {"minimize", [](MainMenuView::Setup&, GtkWindow* w) { gtk_window_iconify(w); }},
      {"zoom",
       [](MainMenuView::Setup&, GtkWindow* w) {
         if (gtk_window_is_maximized(w)) {
           gtk_window_unmaximize(w);
         } else {
           gtk_window_maximize(w);
         }
       }},
  };
  return actions;
}

// Builds `items` into a menu whose separators become sections; `last` gets the
// section after the final separator.
GMenu* buildMenu(const std::vector<MenuItem>& items, GMenu** last = nullptr) {
  // Items A, separator, B, C become two sections, [A] and [B, C]. The caller owns the returned
  // menu, while `last` is only borrowed from it.
  GMenu* menu = g_menu_new();
  GMenu* section = g_menu_new();
  // Appending takes its own reference to the section, so the local one still has to be released
  // afterwards.
  auto close = [&] { g_menu_append_section(menu, nullptr, G_MENU_MODEL(section)); };
  for (const auto& item : items) {
    switch (item.kind) {
      case MenuItem::Kind::separator:
        close();
        g_object_unref(section);
        section = g_menu_new();
        break;
      case MenuItem::Kind::submenu: {
        GMenu* sub = buildMenu(item.items);
        g_menu_append_submenu(section, item.title.c_str(), G_MENU_MODEL(sub));
        g_object_unref(sub);
        break;
      }
      case MenuItem::Kind::command: {
        GMenuItem* entry = g_menu_item_new(item.title.c_str(), nullptr);
        const std::string action =
            item.action.empty() ? "app." + std::string(kNoAction) : item.action;
        // The target is set as a separate value, so its characters are never parsed as part of a
        // detailed action string.
        if (item.target) {
          g_menu_item_set_action_and_target_value(entry, action.c_str(),
                                                  g_variant_new_string(item.target->c_str()));
        } else {
          g_menu_item_set_detailed_action(entry, action.c_str());
        }
        // The item carries only its first accelerator; the whole list is bound on the application
        // through setAccels().
        if (!item.accels.empty()) {
          g_menu_item_set_attribute(entry, "accel", "s", item.accels.front().c_str());
        }
        g_menu_append_item(section, entry);
        g_object_unref(entry);
        break;
      }
    }
  }
  // The final section is appended even when it is empty, so the result has at least one section.
  // refillGo() relies on that when it reads section 0.
  close();
  // The pointer stays valid after the unref below because the menu holds a reference, but only for
  // as long as the menu itself lives.
  if (last) *last = section;
  g_object_unref(section);
  return menu;
}

// Replaces whatever accelerators the action had; an empty list leaves just the terminating null
// and so removes them. The pointers are borrowed from `accels` for the length of the call.
void setAccels(GtkApplication* app, const std::string& detailed,
               const std::vector<std::string>& accels) {
  std::vector<const char*> list;
  for (const auto& a : accels) list.push_back(a.c_str());
  list.push_back(nullptr);
  gtk_application_set_accels_for_action(app, detailed.c_str(), list.data());
}

// Items with a target are skipped because their accelerators belong to the action together with
// its target value; refillGo() binds those.
void setAccelsOf(GtkApplication* app, const std::vector<MenuItem>& items) {
  for (const auto& item : items) {
    if (item.kind == MenuItem::Kind::submenu) setAccelsOf(app, item.items);
    if (item.kind == MenuItem::Kind::command && !item.accels.empty() && !item.target) {
      setAccels(app, item.action, item.accels);
    }
  }
}

}  // namespace

MainMenuView::MainMenuView(Setup setup) : setup_(std::move(setup)) {}

// goRepos_ is borrowed from the model that bar_ keeps alive, so it is not released here.
MainMenuView::~MainMenuView() {
  if (bar_) g_object_unref(bar_);
}

void MainMenuView::addAppActions() {
  GActionMap* map = G_ACTION_MAP(setup_.app);
  for (const auto& name : MenuCommands::actionNames()) {
    // An activation must match the parameter type the action was declared with; this one takes a
    // string and the others take none.
    const bool takesSlug = name == "go-to-repo";
    GSimpleAction* action =
        g_simple_action_new(name.c_str(), takesSlug ? G_VARIANT_TYPE_STRING : nullptr);
    g_signal_connect_data(action, "activate",
                          G_CALLBACK(+[](GSimpleAction* a, GVariant* parameter, gpointer self) {
                            std::optional<std::string> target;
                            if (parameter) target = g_variant_get_string(parameter, nullptr);
                            static_cast<MainMenuView*>(self)->setup_.commands->run(
                                g_action_get_name(G_ACTION(a)), target);
                          }),
                          this, nullptr, static_cast<GConnectFlags>(0));
    g_action_map_add_action(map, G_ACTION(action));
    g_object_unref(action);
  }
  GSimpleAction* none = g_simple_action_new(std::string(kNoAction).c_str(), nullptr);
  g_simple_action_set_enabled(none, FALSE);
  g_action_map_add_action(map, G_ACTION(none));
  g_object_unref(none);
}

// The actions are registered first because updateEnabled() looks them up in the application's map,
// and goRepos_ must be found before refillGo() can fill it.
void MainMenuView::build() {
  addAppActions();
  bar_ = g_menu_new();
  for (const auto& menu : MainMenu::bar()) {
    GMenu* section = nullptr;
    GMenu* sub = buildMenu(menu.items, &section);
    // The section after the Go menu's last separator is the one refilled later. It outlives `sub`
    // below because bar_ holds the submenu, which holds the section.
    if (menu.title == MainMenu::kGoTitle) goRepos_ = section;
    g_menu_append_submenu(bar_, menu.title.c_str(), G_MENU_MODEL(sub));
    g_object_unref(sub);
    setAccelsOf(setup_.app, menu.items);
  }
  refillGo();
  updateEnabled();
  phase_ = setup_.server->subscribePhase([this](const ServerPhase&) { updateEnabled(); });
}

GtkWidget* MainMenuView::decorate(GtkWindow* window) {
  for (const auto& [name, run] : windowActions()) {
    GSimpleAction* action = g_simple_action_new(name, nullptr);
    // Owned by the signal closure: the destroy callback below deletes it when the handler goes
    // away with the action.
    auto* data = new WindowAction{&setup_, window, run};
    g_signal_connect_data(
        action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer d) {
          auto* a = static_cast<WindowAction*>(d);
          a->run(*a->setup, a->window);
        }),
        data, +[](gpointer d, GClosure*) { delete static_cast<WindowAction*>(d); },
        static_cast<GConnectFlags>(0));
    // The window must be a GtkApplicationWindow, since a plain GtkWindow has no action map.
    g_action_map_add_action(G_ACTION_MAP(window), G_ACTION(action));
    g_object_unref(action);
  }
  GtkWidget* bar = gtk_menu_bar_new_from_model(G_MENU_MODEL(bar_));
  // A bar made from a model gives no handle on its submenus, so the Go menu is found by its label.
  // The list is ours to free, but the widgets in it are not.
  GList* items = gtk_container_get_children(GTK_CONTAINER(bar));
  for (GList* l = items; l; l = l->next) {
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(l->data));
    GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(l->data));
    if (label && MainMenu::kGoTitle == label && sub) {
      g_signal_connect(sub, "show", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         static_cast<MainMenuView*>(self)->refillGo();
                       }),
                       this);
    }
  }
  g_list_free(items);
  return bar;
}

// Does nothing until build() has found the Go section.
void MainMenuView::refillGo() {
  if (!goRepos_) return;
  const std::vector<MenuItem> items = setup_.commands->goMenuOpening();
  // The old bindings go first. If Ctrl+2 moved from one repository to another, both detailed
  // actions would otherwise claim the same key.
  for (const auto& detailed : repoAccels_) setAccels(setup_.app, detailed, {});
  repoAccels_.clear();
  GMenu* fresh = buildMenu(items);
  // buildMenu wraps the items in one section; take its items over.
  GMenuModel* section = g_menu_model_get_item_link(G_MENU_MODEL(fresh), 0, G_MENU_LINK_SECTION);
  // The section is emptied and refilled, not replaced, because the shared model is linked to this
  // very object.
  g_menu_remove_all(goRepos_);
  for (int i = 0, n = g_menu_model_get_n_items(section); i < n; ++i) {
    GMenuItem* entry = g_menu_item_new_from_model(section, i);
    g_menu_append_item(goRepos_, entry);
    g_object_unref(entry);
  }
  g_object_unref(section);
  g_object_unref(fresh);
  for (const auto& item : items) {
    if (!item.target || item.accels.empty()) continue;
    // A new variant is floating and printing the name does not take it over, so it is sunk here
    // and released after use. With app.go-to-repo, target "notes" prints as app.go-to-repo::notes,
    // and "a/b" as app.go-to-repo('a/b').
    GVariant* slug = g_variant_ref_sink(g_variant_new_string(item.target->c_str()));
    char* detailed = g_action_print_detailed_name(item.action.c_str(), slug);
    g_variant_unref(slug);
    setAccels(setup_.app, detailed, item.accels);
    // Remembered so that the next refill can clear exactly these bindings.
    repoAccels_.emplace_back(detailed);
    g_free(detailed);
  }
}

// The application's map holds bare names, while enabled() expects the "app." prefix, so each name
// is used in both forms.
void MainMenuView::updateEnabled() {
  GActionMap* map = G_ACTION_MAP(setup_.app);
  for (const auto& name : MenuCommands::actionNames()) {
    GAction* action = g_action_map_lookup_action(map, name.c_str());
    if (action && G_IS_SIMPLE_ACTION(action)) {
      g_simple_action_set_enabled(G_SIMPLE_ACTION(action), setup_.commands->enabled("app." + name));
    }
  }
}

}  // namespace qm::desktop

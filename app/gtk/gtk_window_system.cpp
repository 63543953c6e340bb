/*
 * Keeps browser tabs as pages of a GtkNotebook, one notebook per application window. makeBrowser()
 * creates a tab without a window, addTab() or placeAlone() gives it a place, and present() shows
 * it. Each window carries its notebook and this object as GObject data, and the signal handlers
 * and lookups go by these; windowDestroyed() clears them, after which the window no longer counts
 * as a browser window. Closing ends in tabClosed(), whether one tab goes or a whole window, and
 * the delegate is told of changes worth saving.
 */
#include "gtk/gtk_window_system.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/settings/settings_store.h"
#include "core/shell/app_delegate.h"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNotebookKey = "qm-notebook";
constexpr const char* kSystemKey = "qm-window-system";
constexpr const char* kTabTitleKey = "qm-tab-title";
constexpr int kContentWidth = 1440;
constexpr int kContentHeight = 900;
constexpr int kDefaultTitleBar = 28;

// Null for windows placeAlone() did not make, such as dialogs, and for a browser window once
// windowDestroyed() has begun. The handlers rely on this to stay quiet during a teardown.
GtkWindowSystem* systemOf(GtkWindow* window) {
  return static_cast<GtkWindowSystem*>(g_object_get_data(G_OBJECT(window), kSystemKey));
}

// Closes the tab whose notebook page is `page`, from a widget of its label.
void closeFromLabel(GtkWidget* labelPart, GtkWidget* page) {
  // The window is looked up at the moment of the click instead of being stored with the label.
  GtkWidget* top = gtk_widget_get_toplevel(labelPart);
  auto* system = GTK_IS_WINDOW(top) ? systemOf(GTK_WINDOW(top)) : nullptr;
  if (system) system->closeTab(GtkWindowSystem::tabOf(page));
}

// A tab's entry in the strip: its title and a close button (a middle click on
// it closes the tab too, see closeOnMiddleClick).
GtkWidget* tabLabel(BrowserWindowController& controller) {
  GtkWidget* title = gtk_label_new(controller.title().c_str());
  // A scrolling strip gives each entry its least width: a few words at least.
  gtk_label_set_ellipsize(GTK_LABEL(title), PANGO_ELLIPSIZE_END);
  gtk_label_set_width_chars(GTK_LABEL(title), 12);
  gtk_label_set_max_width_chars(GTK_LABEL(title), 28);
  GtkWidget* close = gtk_button_new_from_icon_name("window-close-symbolic", GTK_ICON_SIZE_MENU);
  gtk_button_set_relief(GTK_BUTTON(close), GTK_RELIEF_NONE);
  gtk_widget_set_focus_on_click(close, FALSE);
  gtk_widget_set_tooltip_text(close, "Close Tab");
  gtk_widget_set_name(close, GtkWindowSystem::kTabCloseName);
  gtk_style_context_add_class(gtk_widget_get_style_context(close), "flat");
  GtkWidget* label = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  gtk_box_pack_start(GTK_BOX(label), title, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(label), close, FALSE, FALSE, 0);
  // Lets tabTitleLabel() find the title inside the box later. The pointer is borrowed: the title
  // is the box's child and lives as long as it does.
  g_object_set_data(G_OBJECT(label), kTabTitleKey, title);
  g_signal_connect(close, "clicked",
                   G_CALLBACK(+[](GtkButton* b, gpointer page) {
                     closeFromLabel(GTK_WIDGET(b), static_cast<GtkWidget*>(page));
                   }),
                   controller.widget());
  // A custom tab label has to be shown explicitly; showing the page does not show it.
  gtk_widget_show_all(label);
  return label;
}

// A middle click on a tab's entry closes that tab. The strip's presses reach
// the notebook, which takes only the primary button's.
gboolean closeOnMiddleClick(GtkWidget* widget, GdkEventButton* event, gpointer) {
  // GDK sends extra events for double and triple clicks. Only the plain press is taken, so one
  // press closes at most one tab.
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_MIDDLE) return FALSE;
  GtkNotebook* notebook = GTK_NOTEBOOK(widget);
  for (int i = 0, n = gtk_notebook_get_n_pages(notebook); i < n; ++i) {
    GtkWidget* page = gtk_notebook_get_nth_page(notebook, i);
    GtkWidget* label = gtk_notebook_get_tab_label(notebook, page);
    // Entries scrolled out of the strip are not mapped, and their old allocation could cover a
    // visible one.
    if (!label || !gtk_widget_get_mapped(label)) continue;
    GtkAllocation a;
    gtk_widget_get_allocation(label, &a);
    int x = 0, y = 0;
    // The label has no GdkWindow of its own, so its allocation is relative to the one it is drawn
    // in. Adding that window's origin gives screen coordinates to compare with the event: origin
    // (100, 50) and allocation (20, 4) sized 150 by 24 cover x from 120 up to but not including
    // 270, and y from 54 up to 78.
    gdk_window_get_origin(gtk_widget_get_window(label), &x, &y);
    x += a.x;
    y += a.y;
    if (event->x_root >= x && event->x_root < x + a.width && event->y_root >= y &&
        event->y_root < y + a.height) {
      closeFromLabel(label, page);
      // The loop must end here: closing the tab changes the page count and may have destroyed the
      // notebook. TRUE keeps the press from going further.
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

GtkWindowSystem::GtkWindowSystem(Setup setup) : setup_(std::move(setup)) {}

// The pending job captures `this` and must not run after it is gone.
GtkWindowSystem::~GtkWindowSystem() { frameTimer_.cancel(); }

// Also the test for a browser window: null for no window, for one without a notebook, and for one
// already being torn down. Callers can therefore pass windowOf()'s result on unchecked.
GtkNotebook* GtkWindowSystem::notebookOf(GtkWindow* window) {
  if (!window) return nullptr;
  return static_cast<GtkNotebook*>(g_object_get_data(G_OBJECT(window), kNotebookKey));
}

GtkWidget* GtkWindowSystem::tabTitleLabel(GtkNotebook* notebook, GtkWidget* page) {
  GtkWidget* label = gtk_notebook_get_tab_label(notebook, page);
  return label ? static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(label), kTabTitleKey)) : nullptr;
}

GtkWindow* GtkWindowSystem::windowOf(const TabRef& tab) {
  auto* controller = dynamic_cast<BrowserWindowController*>(tab.get());
  if (!controller) return nullptr;
  GtkWidget* top = gtk_widget_get_toplevel(controller->widget());
  // A tab that has not been placed, or whose window is being destroyed, has no browser window.
  if (!top || !GTK_IS_APPLICATION_WINDOW(top) || !notebookOf(GTK_WINDOW(top))) return nullptr;
  return GTK_WINDOW(top);
}

TabRef GtkWindowSystem::tabOf(GtkWidget* page) {
  auto* controller = BrowserWindowController::of(page);
  // Goes from the widget back to an owning reference, and gives null if the controller's last
  // owner has already let go.
  return controller ? controller->weak_from_this().lock() : nullptr;
}

// The tab gets no window here. Its callbacks capture `this`, so this object has to be there
// whenever one fires, and they look at delegate_ at each call, so a delegate set later is still
// used.
TabRef GtkWindowSystem::makeBrowser(const std::string& url) {
  BrowserWindowController::Context context;
  context.executor = setup_.executor;
  context.bridge = setup_.bridge;
  context.server = setup_.server;
  context.settings = setup_.settings;
  context.hooks = setup_.hooks;
  context.overlayActions = setup_.overlayActions;
  context.pageLog = setup_.pageLog;
  context.urlChanged = [this] {
    if (delegate_) delegate_->saveOpenTabs();
  };
  context.titleChanged = [this](BrowserWindowController& tab) { reportTitle(tab); };
  context.desktop = setup_.desktop;
  context.home = setup_.home;
  context.openTab = [this](BrowserWindowController& tab, const std::string& target) {
    if (delegate_) delegate_->openBrowser(target, tab.shared_from_this());
  };
  context.closeTab = [this](BrowserWindowController& tab) { closeTab(tab.shared_from_this()); };
  return BrowserWindowController::create(url, std::move(context));
}

void GtkWindowSystem::reportTitle(BrowserWindowController& tab) {
  GtkWindow* window = windowOf(tab.shared_from_this());
  // A title that arrives before the tab is placed is not lost: tabLabel() reads the current one
  // when it builds the entry.
  if (!window) return;
  GtkNotebook* notebook = notebookOf(window);
  gtk_label_set_text(GTK_LABEL(tabTitleLabel(notebook, tab.widget())), tab.title().c_str());
  const int current = gtk_notebook_get_current_page(notebook);
  // The window shows the selected tab's title only; a background tab changes just its own entry.
  if (gtk_notebook_get_nth_page(notebook, current) == tab.widget()) {
    gtk_window_set_title(window, tab.title().c_str());
  }
}

void GtkWindowSystem::tabsChanged(GtkNotebook* notebook) {
  // A lone tab shows no strip; it appears with the second tab and goes again when one is left.
  gtk_notebook_set_show_tabs(notebook, gtk_notebook_get_n_pages(notebook) >= 2);
}

void GtkWindowSystem::addTab(const TabRef& tab, const TabRef& beside) {
  GtkWindow* window = windowOf(beside);
  auto* controller = static_cast<BrowserWindowController*>(tab.get());
  if (!window) {
    // Without a browser window to join, the tab gets its own, at the default size and without its
    // frame being saved.
    placeAlone(tab, std::nullopt, false);
    return;
  }
  GtkNotebook* notebook = notebookOf(window);
  const int at = gtk_notebook_page_num(
      notebook, static_cast<BrowserWindowController*>(beside.get())->widget());
  // Placed right after `beside`: with tabs A, B, C and `beside` A at 0, the new one goes in at 1,
  // giving A, new, B, C. It is not selected here; present() does that.
  gtk_notebook_insert_page(notebook, controller->widget(), tabLabel(*controller), at + 1);
  gtk_notebook_set_tab_reorderable(notebook, controller->widget(), TRUE);
  tabsChanged(notebook);
}

void GtkWindowSystem::placeAlone(const TabRef& tab, const std::optional<Frame>& frame,
                                 bool autosave) {
  auto* controller = static_cast<BrowserWindowController*>(tab.get());
  GtkWidget* window = gtk_application_window_new(setup_.app);
  gtk_window_set_title(GTK_WINDOW(window), "Quillmere");
  GtkWidget* notebook = gtk_notebook_new();
  gtk_notebook_set_scrollable(GTK_NOTEBOOK(notebook), TRUE);
  gtk_notebook_set_show_border(GTK_NOTEBOOK(notebook), FALSE);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // The decoration is optional twice over: there may be no function, or it may return no widget.
  if (GtkWidget* top = setup_.decorate ? setup_.decorate(GTK_WINDOW(window)) : nullptr) {
    gtk_box_pack_start(GTK_BOX(column), top, FALSE, FALSE, 0);
  }
  gtk_box_pack_start(GTK_BOX(column), notebook, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), column);
  // Both keys are set before any handler is connected, since the handlers find their way back
  // through them.
  g_object_set_data(G_OBJECT(window), kNotebookKey, notebook);
  g_object_set_data(G_OBJECT(window), kSystemKey, this);
  gtk_notebook_append_page(GTK_NOTEBOOK(notebook), controller->widget(), tabLabel(*controller));
  gtk_notebook_set_tab_reorderable(GTK_NOTEBOOK(notebook), controller->widget(), TRUE);
  // The first page went in before "page-added" is connected below, so the strip has to be set by
  // hand.
  tabsChanged(GTK_NOTEBOOK(notebook));

  // The window's own close action: the selected tab, the window with its last one.
  GSimpleAction* close = g_simple_action_new("close", nullptr);
  // Handles the window's "win.close" action. The window itself is the handler's data, and the
  // system is looked up from it when the action runs.
  g_signal_connect(close, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer w) {
                     if (auto* system = systemOf(GTK_WINDOW(w))) {
                       system->closeSelectedTab(GTK_WINDOW(w));
                     }
                   }),
                   window);
  g_action_map_add_action(G_ACTION_MAP(window), G_ACTION(close));
  g_object_unref(close);

  g_signal_connect(notebook, "button-press-event", G_CALLBACK(closeOnMiddleClick), nullptr);
  g_signal_connect(
      notebook, "page-added",
      G_CALLBACK(+[](GtkNotebook* nb, GtkWidget*, guint, gpointer) { tabsChanged(nb); }), nullptr);
  g_signal_connect(
      notebook, "page-removed",
      G_CALLBACK(+[](GtkNotebook* nb, GtkWidget*, guint, gpointer) { tabsChanged(nb); }), nullptr);
  // Connected after the default handler, which is what changes the current page. A delegate that
  // asks keyTab() or frontToBack() while saving thus sees the newly selected tab.
  g_signal_connect_after(notebook, "switch-page",
                         G_CALLBACK(+[](GtkNotebook* nb, GtkWidget* page, guint, gpointer) {
                           GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(nb));
                           auto* system = GTK_IS_WINDOW(top) ? systemOf(GTK_WINDOW(top)) : nullptr;
                           // Null while windowDestroyed() empties the notebook, so the page
                           // switches this causes neither retitle the window nor save a shrinking
                           // list of tabs.
                           if (!system) return;
                           if (auto* c = BrowserWindowController::of(page)) {
                             gtk_window_set_title(GTK_WINDOW(top), c->title().c_str());
                           }
                           if (system->delegate_) system->delegate_->saveOpenTabs();
                         }),
                         nullptr);
  g_signal_connect(window, "notify::is-active",
                   G_CALLBACK(+[](GtkWindow* w, GParamSpec*, gpointer) {
                     auto* system = systemOf(w);
                     // The property changes on losing focus as well; only gaining it is saved, as
                     // that is when the windows' order changes.
                     if (system && gtk_window_is_active(w) && system->delegate_) {
                       system->delegate_->saveOpenTabs();
                     }
                   }),
                   nullptr);
  // Connected handlers of "destroy" run before GTK tears down the window's children, so
  // windowDestroyed() still finds the notebook and its pages.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                     if (auto* system = systemOf(GTK_WINDOW(w))) {
                       system->windowDestroyed(GTK_WINDOW(w));
                     }
                   }),
                   nullptr);

  if (frame) {
    // Size and position are set the way frameChanged() reads them, so a saved frame can be given
    // back unchanged.
    gtk_window_set_default_size(GTK_WINDOW(window), frame->width, frame->height);
    gtk_window_move(GTK_WINDOW(window), frame->x, frame->y);
  } else {
    gtk_window_set_default_size(GTK_WINDOW(window), kContentWidth, kContentHeight);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  }
  if (autosave) {
    // One window at a time has its frame saved. autosaveTaken() tells callers whether there is
    // one, and a later window placed with `autosave` replaces it.
    autosaveWindow_ = GTK_WINDOW(window);
    g_signal_connect(window, "configure-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                       if (auto* system = systemOf(GTK_WINDOW(w))) {
                         system->saveFrameSoon(GTK_WINDOW(w));
                       }
                       // FALSE lets GTK go on to handle the event, which it needs to follow the
                       // window's new size.
                       return FALSE;
                     }),
                     nullptr);
  }
}

void GtkWindowSystem::saveFrameSoon(GtkWindow* window) {
  // A drag sends many configure events; the frame is written once it rests.
  frameTimer_.cancel();
  // Each event restarts the wait: events at 0, 100 and 300 ms lead to one write at about 800 ms.
  // The job holds a bare window pointer, which is why windowDestroyed() cancels it.
  frameTimer_ = setup_.executor->postAfter(500ms, [this, window] { frameChanged(window); });
}

void GtkWindowSystem::frameChanged(GtkWindow* window) {
  // The pointer is only compared before this check passes, so a window that is no longer the
  // autosaved one is never read.
  if (window != autosaveWindow_ || !setup_.store) return;
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(window, &x, &y);
  gtk_window_get_size(window, &width, &height);
  saveFrame(*setup_.store, Frame{x, y, width, height});
}

void GtkWindowSystem::windowDestroyed(GtkWindow* window) {
  if (window == autosaveWindow_) {
    frameTimer_.cancel();
    autosaveWindow_ = nullptr;
  }
  // Cleared before the pages are touched, so handlers set off by their removal find no system and
  // return.
  g_object_set_data(G_OBJECT(window), kSystemKey, nullptr);
  GtkNotebook* notebook = notebookOf(window);
  // Collected first because removing a page shifts the indexes of those after it. The references
  // also keep the tabs alive through the loop below.
  std::vector<TabRef> tabs;
  for (int i = 0, n = gtk_notebook_get_n_pages(notebook); i < n; ++i) {
    if (auto tab = tabOf(gtk_notebook_get_nth_page(notebook, i))) tabs.push_back(tab);
  }
  // From here windowOf() finds no window for these tabs, so a closeTab() call made while they are
  // closing returns early instead of destroying the window again.
  g_object_set_data(G_OBJECT(window), kNotebookKey, nullptr);
  for (const auto& tab : tabs) {
    // Each page leaves the notebook before GTK goes on to destroy the window's children, and then
    // closes like a single tab.
    gtk_container_remove(GTK_CONTAINER(notebook),
                         static_cast<BrowserWindowController*>(tab.get())->widget());
    tabClosed(tab);
  }
  bool visibleLeft = false;
  // The list may still hold the dying window, so it is left out by name. Hidden windows and those
  // without a notebook, such as dialogs, do not count as left. The list belongs to the application
  // and must not be freed.
  for (GList* l = gtk_application_get_windows(setup_.app); l; l = l->next) {
    auto* other = GTK_WINDOW(l->data);
    if (other != window && notebookOf(other) && gtk_widget_get_visible(GTK_WIDGET(other))) {
      visibleLeft = true;
    }
  }
  if (!visibleLeft && delegate_) delegate_->lastWindowClosed();
}

BrowserWindowController* GtkWindowSystem::selectedController(GtkWindow* window) {
  GtkNotebook* notebook = notebookOf(window);
  if (!notebook) return nullptr;
  return BrowserWindowController::of(
      gtk_notebook_get_nth_page(notebook, gtk_notebook_get_current_page(notebook)));
}

void GtkWindowSystem::closeSelectedTab(GtkWindow* window) {
  GtkNotebook* notebook = notebookOf(window);
  if (!notebook) return;
  closeTab(tabOf(gtk_notebook_get_nth_page(notebook, gtk_notebook_get_current_page(notebook))));
}

void GtkWindowSystem::closeTab(const TabRef& tab) {
  GtkWindow* window = windowOf(tab);
  GtkNotebook* notebook = notebookOf(window);
  // Also covers an empty reference and a tab whose window is already going, so closing twice does
  // nothing more.
  if (!notebook) return;
  if (gtk_notebook_get_n_pages(notebook) <= 1) {
    // Destroying the window runs windowDestroyed(), which closes this last tab and tells the
    // delegate. Calling tabClosed() here as well would report it twice.
    gtk_widget_destroy(GTK_WIDGET(window));
    return;
  }
  gtk_container_remove(GTK_CONTAINER(notebook),
                       static_cast<BrowserWindowController*>(tab.get())->widget());
  tabClosed(tab);
}

void GtkWindowSystem::tabClosed(const TabRef& tab) {
  if (!tab) return;
  // Ended before the delegate lets it go: nothing of it fires afterwards.
  static_cast<BrowserWindowController*>(tab.get())->close();
  // Passed as a bare pointer, after close(); the caller's reference keeps the object alive during
  // the call.
  if (delegate_) delegate_->browserClosed(tab.get());
}

bool GtkWindowSystem::autosaveTaken() const { return autosaveWindow_ != nullptr; }

std::optional<Frame> GtkWindowSystem::frameOf(const TabRef& tab) const {
  GtkWindow* window = windowOf(tab);
  if (!window) return std::nullopt;
  Frame f;
  gtk_window_get_position(window, &f.x, &f.y);
  gtk_window_get_size(window, &f.width, &f.height);
  return f;
}

Frame GtkWindowSystem::workArea() const {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  // Some displays, Wayland ones among them, report no primary monitor; the first one is used then.
  // Without any monitor the default window size at the origin stands in.
  if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return Frame{0, 0, kContentWidth, kContentHeight};
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return Frame{area.x, area.y, area.width, area.height};
}

int GtkWindowSystem::titleBarStep() const {
  // The decoration's height where the window manager reports it.
  for (GList* l = gtk_application_get_windows(setup_.app); l; l = l->next) {
    GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(l->data));
    // A window that is not realized yet has no GdkWindow to measure.
    if (!gdkWindow) continue;
    GdkRectangle extents;
    int x = 0, y = 0;
    gdk_window_get_frame_extents(gdkWindow, &extents);
    gdk_window_get_origin(gdkWindow, &x, &y);
    // The distance from the frame's top to the content's top: a frame at y 100 with content at 137
    // gives 37. Zero means no decoration is reported, so the next window is tried and finally the
    // default of 28.
    if (y - extents.y > 0) return y - extents.y;
  }
  return kDefaultTitleBar;
}

void GtkWindowSystem::present(const TabRef& tab) {
  GtkWindow* window = windowOf(tab);
  if (!window) return;
  GtkNotebook* notebook = notebookOf(window);
  // Must come before the page is selected, since GTK will not switch to a page whose widget is
  // hidden.
  gtk_widget_show_all(GTK_WIDGET(window));
  auto* controller = static_cast<BrowserWindowController*>(tab.get());
  gtk_notebook_set_current_page(notebook, gtk_notebook_page_num(notebook, controller->widget()));
  gtk_window_present(window);
  // A window manager keeps a window's dialogs above it. Without one, raising
  // the window buries an open dialog under it, where it blends into the status
  // overlay it was shown over; so its open dialogs are raised after it.
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next) {
    GtkWindow* other = GTK_WINDOW(l->data);
    if (other != window && gtk_window_get_transient_for(other) == window &&
        gtk_widget_get_visible(GTK_WIDGET(other))) {
      gtk_window_present(other);
    }
  }
  // Unlike the application's window list, this one belongs to the caller; the windows in it do
  // not.
  g_list_free(toplevels);
}

bool GtkWindowSystem::visible(const TabRef& tab) const {
  GtkWindow* window = windowOf(tab);
  // This is the window's state, so a background tab in a shown window counts as visible too.
  return window && gtk_widget_get_visible(GTK_WIDGET(window));
}

bool GtkWindowSystem::anyVisible() const {
  for (GList* l = gtk_application_get_windows(setup_.app); l; l = l->next) {
    if (notebookOf(GTK_WINDOW(l->data)) && gtk_widget_get_visible(GTK_WIDGET(l->data))) return true;
  }
  return false;
}

TabRef GtkWindowSystem::keyTab() const {
  GtkWindow* window = gtk_application_get_active_window(setup_.app);
  // The active window may be one without tabs, such as a dialog; there is no key tab then.
  GtkNotebook* notebook = notebookOf(window);
  if (!notebook) return nullptr;
  return tabOf(gtk_notebook_get_nth_page(notebook, gtk_notebook_get_current_page(notebook)));
}

std::vector<TabRef> GtkWindowSystem::frontToBack() const {
  std::vector<TabRef> out;
  // GTK keeps this list with the most recently focused window first, which gives the order. Each
  // browser window adds just its selected tab.
  for (GList* l = gtk_application_get_windows(setup_.app); l; l = l->next) {
    GtkNotebook* notebook = notebookOf(GTK_WINDOW(l->data));
    if (!notebook) continue;
    if (auto tab =
            tabOf(gtk_notebook_get_nth_page(notebook, gtk_notebook_get_current_page(notebook)))) {
      out.push_back(tab);
    }
  }
  return out;
}

std::vector<TabRef> GtkWindowSystem::groupOf(const TabRef& tab) const {
  GtkNotebook* notebook = notebookOf(windowOf(tab));
  // A tab without a window is a group of its own, so the result holds at least `tab` itself.
  if (!notebook) return {tab};
  std::vector<TabRef> out;
  // Page order is the strip's order, so tabs the user has dragged come out as they now stand.
  for (int i = 0, n = gtk_notebook_get_n_pages(notebook); i < n; ++i) {
    if (auto t = tabOf(gtk_notebook_get_nth_page(notebook, i))) out.push_back(t);
  }
  return out;
}

void GtkWindowSystem::activate() {
  // Takes whichever window was last active, with tabs or without, and does nothing when the
  // application has none.
  if (GtkWindow* window = gtk_application_get_active_window(setup_.app)) {
    gtk_window_present(window);
  }
}

}  // namespace qm::desktop

/*
 * Wires a GTK search panel, a FindBarModel and a WebKit find controller into one loop. Signals
 * from the panel's widgets call model_, which acts through the FindBarView overrides on the panel
 * and the controller, and the controller's found and failed signals go back to the model as
 * results. The signal handlers carry a raw `this`, so the destructor disconnects them before it
 * lets the widgets and the view go.
 */
#include "gtk/find_bar.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace qm::desktop {
namespace {

constexpr const char* kStyleClass = "quillmere-find-bar";
// The menu's look: the popover's background and border, 8 px corners.
constexpr const char* kStyle =
    ".quillmere-find-bar { background-color: @theme_bg_color; border: 1px solid @borders;"
    " border-radius: 8px; box-shadow: 0 1px 3px alpha(black, 0.2); }";
// Given to WebKit as the highest number of matches to highlight in one search.
constexpr guint kMaxMatches = 1000;

// The provider is attached to the whole screen, so one serves the bars of all windows. Without the
// flag each new bar would add another copy of the same rules.
void addStyleOnce() {
  static bool added = false;
  if (added) return;
  added = true;
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kStyle, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The screen keeps its own reference to the provider, so only the local one is dropped.
  g_object_unref(css);
}

GtkWidget* iconButton(const char* icon, const char* tip) {
  GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON);
  gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
  gtk_widget_set_tooltip_text(button, tip);
  // A click on an arrow leaves the focus where it was, so the user can go on typing or pressing
  // Enter in the entry.
  gtk_widget_set_focus_on_click(button, FALSE);
  return button;
}

}  // namespace

FindBar::FindBar(WebKitWebView* view) : view_(view) {
  // Held until the destructor, which still has to reach the view's find controller even if the
  // window has destroyed the view by then.
  g_object_ref(view_);
  addStyleOnce();
  bar_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  // A new widget's reference is floating and the first container would take it. Sinking it here
  // keeps bar_ a valid pointer after the window destroys the panel; the destructor's unref matches
  // it.
  g_object_ref_sink(bar_);
  gtk_style_context_add_class(gtk_widget_get_style_context(bar_), kStyleClass);
  gtk_widget_set_halign(bar_, GTK_ALIGN_END);
  gtk_widget_set_valign(bar_, GTK_ALIGN_START);
  gtk_widget_set_margin_top(bar_, 10);
  gtk_widget_set_margin_end(bar_, 16);
  gtk_container_set_border_width(GTK_CONTAINER(bar_), 6);
  // A gtk_widget_show_all() on the window would otherwise open the bar. It also skips the bar's
  // children, which is why the loop below shows them one by one.
  gtk_widget_set_no_show_all(bar_, TRUE);

  entry_ = gtk_search_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(entry_), "Find on page");
  gtk_widget_set_size_request(entry_, 220, -1);
  status_ = gtk_label_new("");
  gtk_style_context_add_class(gtk_widget_get_style_context(status_), "dim-label");
  GtkWidget* previous = iconButton("go-up-symbolic", "Previous match (Shift+Ctrl+G)");
  GtkWidget* next = iconButton("go-down-symbolic", "Next match (Ctrl+G)");
  GtkWidget* done = done_ = gtk_button_new_with_label("Done");
  for (GtkWidget* w : {entry_, status_, previous, next, done}) {
    gtk_box_pack_start(GTK_BOX(bar_), w, FALSE, FALSE, 0);
    gtk_widget_show(w);
  }

  // GtkSearchEntry sends this a moment after the last edit, so fast typing gives one search
  // instead of one per letter.
  g_signal_connect(entry_, "search-changed", G_CALLBACK(+[](GtkSearchEntry*, gpointer self) {
                     static_cast<FindBar*>(self)->model_.find(false);
                   }),
                   this);
  g_signal_connect(entry_, "next-match", G_CALLBACK(+[](GtkSearchEntry*, gpointer self) {
                     static_cast<FindBar*>(self)->model_.find(false);
                   }),
                   this);
  g_signal_connect(entry_, "previous-match", G_CALLBACK(+[](GtkSearchEntry*, gpointer self) {
                     static_cast<FindBar*>(self)->model_.find(true);
                   }),
                   this);
  // Runs before the entry's own key handling. A true answer from the model ends the event there, a
  // false one lets the entry treat it as ordinary input. Shift with keypad Enter, for example,
  // reaches the model as (enter, true).
  g_signal_connect(entry_, "key-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer self) -> gboolean {
                     FindBarModel::Key key = FindBarModel::Key::other;
                     if (event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter ||
                         event->keyval == GDK_KEY_ISO_Enter) {
                       key = FindBarModel::Key::enter;
                     } else if (event->keyval == GDK_KEY_Escape) {
                       key = FindBarModel::Key::escape;
                     }
                     const bool shift = (event->state & GDK_SHIFT_MASK) != 0;
                     return static_cast<FindBar*>(self)->model_.keyPressed(key, shift);
                   }),
                   this);
  g_signal_connect(previous, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                     static_cast<FindBar*>(self)->model_.find(true);
                   }),
                   this);
  g_signal_connect(next, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                     static_cast<FindBar*>(self)->model_.find(false);
                   }),
                   this);
  g_signal_connect(done, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                     static_cast<FindBar*>(self)->model_.close();
                   }),
                   this);

  WebKitFindController* finder = webkit_web_view_get_find_controller(view_);
  // The match count WebKit passes is ignored: the model learns only whether there was a match.
  g_signal_connect(finder, "found-text",
                   G_CALLBACK(+[](WebKitFindController*, guint, gpointer self) {
                     static_cast<FindBar*>(self)->model_.resultArrived(true);
                   }),
                   this);
  g_signal_connect(finder, "failed-to-find-text",
                   G_CALLBACK(+[](WebKitFindController*, gpointer self) {
                     static_cast<FindBar*>(self)->model_.resultArrived(false);
                   }),
                   this);
}

FindBar::~FindBar() {
  // The controller belongs to the view and may outlive this object, so every handler holding
  // `this` has to come off it, or a late result would call into freed memory.
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_find_controller(view_), this);
  // The children still in the bar (none once its window destroyed it).
  gtk_container_foreach(
      GTK_CONTAINER(bar_),
      +[](GtkWidget* child, gpointer self) { g_signal_handlers_disconnect_by_data(child, self); },
      this);
  // Takes the panel out of its overlay. The handlers are gone by now, so nothing that happens
  // during the destruction can reach the model.
  gtk_widget_destroy(bar_);
  g_object_unref(bar_);
  g_object_unref(view_);
}

std::string FindBar::fieldText() const { return gtk_entry_get_text(GTK_ENTRY(entry_)); }

void FindBar::setVisible(bool visible) {
  if (visible) {
    gtk_widget_show(bar_);
  } else {
    gtk_widget_hide(bar_);
  }
}

void FindBar::focusField() {
  gtk_widget_grab_focus(entry_);
  // From 0 to -1 is the whole text, so typing replaces the previous search.
  gtk_editable_select_region(GTK_EDITABLE(entry_), 0, -1);
}

void FindBar::focusPage() { gtk_widget_grab_focus(GTK_WIDGET(view_)); }

void FindBar::setStatus(const std::string& status) {
  gtk_label_set_text(GTK_LABEL(status_), status.c_str());
}

void FindBar::search(const std::string& text, bool backwards, bool again) {
  WebKitFindController* finder = webkit_web_view_get_find_controller(view_);
  // A repeated search steps through the one WebKit already holds: `text` is not read, and the case
  // and wrap options given to the first search still apply.
  if (again) {
    if (backwards) {
      webkit_find_controller_search_previous(finder);
    } else {
      webkit_find_controller_search_next(finder);
    }
    return;
  }
  guint options = WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;
  if (backwards) options |= WEBKIT_FIND_OPTIONS_BACKWARDS;
  // WebKit answers later through "found-text" or "failed-to-find-text", not through a return
  // value.
  webkit_find_controller_search(finder, text.c_str(), options, kMaxMatches);
}

void FindBar::clearSearch() {
  webkit_find_controller_search_finish(webkit_web_view_get_find_controller(view_));
}

}  // namespace qm::desktop

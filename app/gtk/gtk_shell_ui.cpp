/*
 * Shows the app's alerts and its about dialog, and passes settings and report requests on to
 * functions set from outside. Both kinds of alert are built by makeDialog() with the button's
 * index as the response, and answerOf() turns that response into the caller's answer. runModal()
 * blocks until it has one, while present() returns at once and calls back.
 */
#include "gtk/gtk_shell_ui.h"

#include <gtk/gtk.h>

#include <memory>

#include "core/platform/app_info.h"
#include "gtk/browser_window_controller.h"

namespace qm::desktop {
namespace {

// Each button's response is its index, so "Delete" and "Cancel" answer 0 and 1. An alert without
// buttons gets an "OK" that answers 0. The texts go through "%s" because a percent sign in them
// would otherwise be read as a format.
GtkWidget* makeDialog(const Alert& alert, GtkWindow* parent) {
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      alert.warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
      alert.message.c_str());
  if (!alert.informative.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             alert.informative.c_str());
  }
  if (alert.buttons.empty()) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", 0);
  } else {
    for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), alert.buttons[i].c_str(), static_cast<int>(i));
    }
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(AppInfo::displayName).c_str());
  return dialog;
}

// The button's index; closing the dialog answers none.
int answerOf(int response) { return response >= 0 ? response : -1; }

GtkWindow* activeWindow() {
  GApplication* app = g_application_get_default();
  // There may be no default application yet, or one that is not a GtkApplication; both give no
  // window.
  if (!app || !GTK_IS_APPLICATION(app)) return nullptr;
  return gtk_application_get_active_window(GTK_APPLICATION(app));
}

}  // namespace

GtkWindow* GtkShellUi::windowOf(const TabRef& tab) {
  auto* controller = dynamic_cast<BrowserWindowController*>(tab.get());
  if (!controller) return nullptr;
  GtkWidget* top = gtk_widget_get_toplevel(controller->widget());
  // For a widget outside any window GTK returns its topmost ancestor, or the widget itself, so the
  // result has to be checked before the cast.
  return top && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

int GtkShellUi::runModal(const Alert& alert) {
  GtkWidget* dialog = makeDialog(alert, nullptr);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // Spins a nested main loop until there is a response. The dialog survives it and must be
  // destroyed here.
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return answerOf(response);
}

void GtkShellUi::present(const Alert& alert, const TabRef& host,
                         std::function<void(int)> answered) {
  GtkWindow* parent = windowOf(host);
  // A host without a window falls back to the app's active window; if that is missing too, the
  // dialog stands alone and is centred on the screen.
  if (!parent) parent = activeWindow();
  GtkWidget* dialog = makeDialog(alert, parent);
  if (!parent) gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // Owned by the signal connection: the destroy function given below frees it when the connection
  // ends, also if the dialog goes away with its parent unanswered.
  auto* callback = new std::function<void(int)>(std::move(answered));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
        // Taken out first: the answer may open the next dialog.
        auto fn = std::move(*static_cast<std::function<void(int)>*>(data));
        *static_cast<std::function<void(int)>*>(data) = nullptr;
        // Nothing after this may read `data`, since destroying the dialog ends the connection that
        // owns it. The emptied original also makes a second response do nothing.
        gtk_widget_destroy(GTK_WIDGET(d));
        if (fn) fn(answerOf(response));
      }),
      callback,
      +[](gpointer data, GClosure*) { delete static_cast<std::function<void(int)>*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_window_present(GTK_WINDOW(dialog));
}

void GtkShellUi::showAbout(const std::string& credits) {
  GtkWidget* about = gtk_about_dialog_new();
  GtkAboutDialog* a = GTK_ABOUT_DIALOG(about);
  gtk_about_dialog_set_program_name(a, std::string(AppInfo::displayName).c_str());
  gtk_about_dialog_set_version(a, AppInfo::versionText(AppInfo::version, AppInfo::build).c_str());
  // Installed, the icon theme has the app's icon; run from the build tree it
  // has not, and the window icon read from the tree's file stands in (a name
  // the theme lacks would show the missing-image icon).
  const std::string appId(AppInfo::appId);
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), appId.c_str())) {
    gtk_about_dialog_set_logo_icon_name(a, appId.c_str());
  } else if (GList* icons = gtk_window_get_default_icon_list()) {
    constexpr int kLogoSize = 128;
    auto* icon = GDK_PIXBUF(icons->data);
    // Both branches yield a reference of our own, an extra one on the icon or a new scaled copy,
    // so the single unref below fits either.
    GdkPixbuf* logo =
        gdk_pixbuf_get_width(icon) == kLogoSize
            ? GDK_PIXBUF(g_object_ref(icon))
            : gdk_pixbuf_scale_simple(icon, kLogoSize, kLogoSize, GDK_INTERP_BILINEAR);
    gtk_about_dialog_set_logo(a, logo);
    g_object_unref(logo);
    // Frees the list alone; the icons in it still belong to GTK.
    g_list_free(icons);
  }
  GtkWidget* line = gtk_label_new(nullptr);
  // Escaped because an ampersand or angle bracket in the credits would otherwise break the label's
  // markup.
  char* markup = g_markup_printf_escaped("<small>%s</small>", credits.c_str());
  gtk_label_set_markup(GTK_LABEL(line), markup);
  g_free(markup);
  gtk_label_set_justify(GTK_LABEL(line), GTK_JUSTIFY_CENTER);
  gtk_style_context_add_class(gtk_widget_get_style_context(line), "dim-label");
  gtk_box_pack_end(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(about))), line, FALSE, FALSE, 6);
  gtk_widget_show(line);
  if (GtkWindow* parent = activeWindow()) gtk_window_set_transient_for(GTK_WINDOW(about), parent);
  // The dialog is not run modally, so its closing response has to destroy it.
  g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_window_present(GTK_WINDOW(about));
}

void GtkShellUi::showSettings() {
  // Does nothing until setSettingsWindow() has supplied a function.
  if (showSettings_) showSettings_();
}

void GtkShellUi::showReport(const TabRef& capturing) {
  if (showReport_) showReport_(capturing);
}

void GtkShellUi::copyText(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // The length counts bytes, not characters, which suits UTF-8 text.
  gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<int>(text.size()));
  gtk_clipboard_store(clipboard);
}

}  // namespace qm::desktop

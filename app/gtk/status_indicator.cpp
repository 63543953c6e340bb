/*
 * Builds the tray menu once, in the constructor, and hands it to the indicator; later only the
 * summary text and the lines' enabled state change. Each command line is tied to an application
 * action by name in both directions: the action's state drives the line, and activating the line
 * runs the action. Actions are looked up only during construction, so they have to be registered
 * before it.
 */
#include "gtk/status_indicator.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "gtk/icons.h"

namespace qm::desktop {

StatusIndicator::StatusIndicator(const std::vector<StatusMenuEntry>& entries, GApplication* app,
                                 const std::filesystem::path& iconFolder, const std::string& id) {
  menu_ = gtk_menu_new();
  // A new widget's reference is floating; sinking it makes this object an owner, which the
  // destructor's unref balances.
  g_object_ref_sink(menu_);
  for (const auto& entry : entries) {
    GtkWidget* item = nullptr;
    switch (entry.kind) {
      case StatusMenuEntry::Kind::summary:
        item = gtk_menu_item_new_with_label("");
        gtk_widget_set_sensitive(item, FALSE);
        summary_ = item;
        break;
      case StatusMenuEntry::Kind::separator:
        item = gtk_separator_menu_item_new();
        break;
      case StatusMenuEntry::Kind::command: {
        item = gtk_menu_item_new_with_label(entry.title.c_str());
        // Without an application this is false, which also keeps the enabled query below from
        // running.
        const bool known =
            app && g_action_group_has_action(G_ACTION_GROUP(app), entry.action.c_str());
        gtk_widget_set_sensitive(item, known && g_action_group_get_action_enabled(
                                                    G_ACTION_GROUP(app), entry.action.c_str()));
        if (known) {
          // The line follows its action's enabled state, as the menu bar's items do.
          const std::string changed = "action-enabled-changed::" + entry.action;
          // The handler is bound to the item's lifetime, so a later change of the action cannot
          // reach a destroyed line. The signal detail limits it to this one action: for an action
          // "quit" it is "action-enabled-changed::quit".
          g_signal_connect_object(
              app, changed.c_str(),
              G_CALLBACK(+[](GActionGroup*, const char*, gboolean enabled, gpointer line) {
                gtk_widget_set_sensitive(GTK_WIDGET(line), enabled);
              }),
              item, static_cast<GConnectFlags>(0));
          // The item keeps its own copy of the name, as the entries need not outlive the
          // constructor.
          g_object_set_data_full(G_OBJECT(item), "qm-action", g_strdup(entry.action.c_str()),
                                 g_free);
          g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* i, gpointer a) {
                             const auto* name = static_cast<const char*>(
                                 g_object_get_data(G_OBJECT(i), "qm-action"));
                             g_action_group_activate_action(G_ACTION_GROUP(a), name, nullptr);
                           }),
                           app);
        }
        break;
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
  }
  // For a GtkMenu this shows the items but does not pop the menu up.
  gtk_widget_show_all(menu_);

  const auto icon = Icons::writeStatusBarIcon(iconFolder);
  indicator_ = app_indicator_new(id.c_str(), Icons::kStatusBarName,
                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // The indicator finds an icon by name within a folder, so it gets the written file's folder. If
  // writing failed, the name is left to the normal theme lookup.
  if (icon) app_indicator_set_icon_theme_path(indicator_, icon->parent_path().c_str());
  app_indicator_set_icon_full(indicator_, Icons::kStatusBarName, StatusItemController::kTitle);
  app_indicator_set_title(indicator_, StatusItemController::kTitle);
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

StatusIndicator::~StatusIndicator() {
  // Takes the item out of the tray before its menu is destroyed.
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(indicator_);
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
}

void StatusIndicator::setSummary(const std::string& text) {
  // Does nothing when the entries had no summary line.
  if (summary_) gtk_menu_item_set_label(GTK_MENU_ITEM(summary_), text.c_str());
}

}  // namespace qm::desktop

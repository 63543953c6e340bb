/*
 * Builds a GNotification from the checker's text and hands it to the application, then drops its
 * own reference.
 */
#include "gtk/update_notice.h"

#include <gio/gio.h>

#include "core/platform/app_info.h"

namespace qm::desktop {

void sendUpdateNotice(GApplication* app, const std::string& text,
                      const std::optional<std::string>& url) {
  GNotification* note = g_notification_new(std::string(AppInfo::displayName).c_str());
  g_notification_set_body(note, text.c_str());
  if (url) {
    g_notification_set_default_action_and_target(note, "app.open-update-page", "s", url->c_str());
  }
  // The fixed id makes a newer notice replace one still showing.
  g_application_send_notification(app, "update", note);
  g_object_unref(note);
}

}  // namespace qm::desktop

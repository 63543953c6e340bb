#pragma once
// sendUpdateNotice: the update checker's notice on the desktop. A notification
// titled with the app's name, the checker's text as its body and, when the
// record names a page, "app.open-update-page" with that page as its default
// action. Sent through the application, so it reaches whichever notification
// service the session has. GTK main thread only.
#include <optional>
#include <string>

typedef struct _GApplication GApplication;

namespace qm::desktop {

void sendUpdateNotice(GApplication* app, const std::string& text,
                      const std::optional<std::string>& url);

}  // namespace qm::desktop

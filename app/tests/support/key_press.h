#pragma once
// A key pressed and released on a window as GDK events handed to GTK, which
// delivers them to the window's focus widget; no window manager or pointer
// position is involved. Call after gtk_init_check.
typedef struct _GtkWidget GtkWidget;

namespace qm::desktop::testing {

void pressKey(GtkWidget* window, unsigned keyval, unsigned state = 0);

}  // namespace qm::desktop::testing

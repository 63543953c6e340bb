#include "tests/support/test_application.h"

#include <gtk/gtk.h>

namespace qm::desktop::testing {

TestApplication::TestApplication(const char* id)
    : app_(gtk_application_new(id, G_APPLICATION_NON_UNIQUE)) {
  registered_ = g_application_register(G_APPLICATION(app_), nullptr, nullptr);
}

TestApplication::~TestApplication() { release(); }

bool TestApplication::release() {
  if (!app_) return false;
  gpointer gone = app_;
  g_object_add_weak_pointer(G_OBJECT(app_), &gone);
  // What g_application_run does as it returns; GTK breaks its hold on the
  // application there.
  if (registered_) g_signal_emit_by_name(app_, "shutdown");
  g_object_unref(app_);
  app_ = nullptr;
  if (gone) g_object_remove_weak_pointer(G_OBJECT(gone), &gone);
  return gone == nullptr;
}

}  // namespace qm::desktop::testing

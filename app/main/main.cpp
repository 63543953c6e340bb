// quillmere: the desktop app's entry. The earlier identities' data is carried
// over before any GLib or GTK object exists (they may open files under the
// folders being moved); then the app runs as a GtkApplication, which readies
// the folders, settings, login-shell capture and server supervisor at launch
// and stops the server before it ends (see gtk/quillmere_application.h). The
// test switches and the folders are made here, once, and handed to the run.
#include <signal.h>

#include "core/platform/environment.h"
#include "core/settings/app_settings.h"
#include "core/platform/paths.h"
#include "core/data/rename_migration.h"
#include "core/platform/test_hooks.h"
#include "gtk/glib_executor.h"
#include "gtk/quillmere_application.h"

using namespace qm::desktop;

int main(int argc, char** argv) {
  // Before anything can change the environment (GTK and the web engine do).
  EnvironmentSnapshot::process();
  // A closed pipe on a write must not end the app.
  signal(SIGPIPE, SIG_IGN);

  // Never destroyed: threads of the run (the login-shell capture, the quit's
  // wait for the server) may still read them as the process ends.
  static const auto* hooks = new TestHooks(EnvironmentSnapshot::process());
  static const auto* paths = new Paths(Paths::ofProcess(*hooks));

  const RenameMigration rename(*paths, *hooks);
  // Its answer matters to the supervisor, which asks again before each launch.
  (void)rename.moveFormerData();
  rename.migrateDefaults();
  rename.migrateWebStorage();

  setMainExecutor(GlibExecutor::create());
  return runQuillmereApplication(argc, argv, *hooks, *paths);
}

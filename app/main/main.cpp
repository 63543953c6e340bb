// quillmere: the desktop app's entry. The earlier identities' data is carried
// over before any GLib or GTK object exists (they may open files under the
// folders being moved), then the app's folders, settings and the login-shell
// capture are readied and the GLib main loop runs until SIGTERM or SIGINT.
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>

#include "core/app_settings.h"
#include "core/environment.h"
#include "core/paths.h"
#include "core/rename_migration.h"
#include "core/shell_environment.h"
#include "core/test_hooks.h"
#include "gtk/glib_executor.h"

using namespace qm::desktop;

namespace {

gboolean quitLoop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  // Before anything can change the environment (GTK and the web engine do).
  EnvironmentSnapshot::process();
  // A closed pipe on a write must not end the app.
  signal(SIGPIPE, SIG_IGN);

  const RenameMigration rename(Paths::shared(), TestHooks::shared());
  // Its answer matters to the supervisor, which asks again before each launch.
  (void)rename.moveFormerData();
  rename.migrateDefaults();
  rename.migrateWebStorage();

  auto executor = GlibExecutor::create();
  setMainExecutor(executor);
  Paths::shared().ensureDirectories();
  AppSettings::shared();
  ShellEnvironment::shared().warmUp();

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, quitLoop, loop);
  g_unix_signal_add(SIGINT, quitLoop, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}

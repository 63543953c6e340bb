// quillmere: the desktop app's entry. The earlier identities' data is carried
// over before any GLib or GTK object exists (they may open files under the
// folders being moved), then the app's folders, settings and the login-shell
// capture are readied, the server supervisor starts, and the GLib main loop
// runs. SIGTERM, SIGINT or SIGHUP stop the server and end the app with 0; a
// second one while the server is being stopped ends the app at once.
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>

#include "core/app_settings.h"
#include "core/environment.h"
#include "core/paths.h"
#include "core/rename_migration.h"
#include "core/server_controller.h"
#include "core/shell_environment.h"
#include "core/test_hooks.h"
#include "gtk/glib_executor.h"

using namespace qm::desktop;

namespace {

struct Quit {
  GMainLoop* loop = nullptr;
  bool requested = false;
};

gboolean onQuitSignal(gpointer data) {
  auto* quit = static_cast<Quit*>(data);
  if (quit->requested) {
    g_main_loop_quit(quit->loop);
    return G_SOURCE_CONTINUE;
  }
  quit->requested = true;
  ServerController::shared().stopForQuit([quit] { g_main_loop_quit(quit->loop); });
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

  Quit quit{g_main_loop_new(nullptr, FALSE)};
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signo, onQuitSignal, &quit);
  ServerController::shared().start();
  g_main_loop_run(quit.loop);
  g_main_loop_unref(quit.loop);
  return 0;
}

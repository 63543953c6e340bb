// The launch reference of supervisor_bench: a bare GTK window with one web
// view, nothing of the app's. Usage: bare_window <url> <file>; loads <url> at
// once and, when its first page commits, writes the wall-clock time of the
// commit (seconds since 1970) into <file> and ends. Ends with status 1 when
// the load fails.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>

namespace {

const char* outFile = nullptr;

void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (std::FILE* f = std::fopen(outFile, "w")) {
    std::fprintf(f, "%.6f\n", now);
    std::fclose(f);
  }
  gtk_main_quit();
}

gboolean loadFailed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer) {
  std::fprintf(stderr, "bare_window: %s: %s\n", uri, error ? error->message : "failed");
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bare_window <url> <file>\n");
    return 2;
  }
  outFile = argv[2];
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(loadChanged), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(loadFailed), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_main();
  return 0;
}

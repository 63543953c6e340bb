// A web view in a window loads a page, on the virtual display the test runs on.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace {

// Filled in by the signal handlers and read by the waiting loop. It lives on the test's stack, so
// the view must be destroyed before the test returns.
struct LoadState {
  bool finished = false;
  bool failed = false;
  std::string title;
};

TEST(WebView, AWindowWithAWebViewLoadsADataPage) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 400);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);

  LoadState state;
  // The handlers are connected before the load starts, so no event is missed. The plus sign turns
  // each lambda into the plain function pointer GObject needs; such a lambda captures nothing, so
  // the state travels as user data.
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     auto* s = static_cast<LoadState*>(data);
                     s->finished = true;
                     // The title can be null at this point, and a std::string must not be assigned
                     // from null.
                     if (const char* t = webkit_web_view_get_title(v)) s->title = t;
                   }),
                   &state);
  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char*, GError*, gpointer data) {
                     static_cast<LoadState*>(data)->failed = true;
                     // FALSE lets WebKit go on with its own handling of the failed load.
                     return FALSE;
                   }),
                   &state);
  g_signal_connect(view, "notify::title",
                   G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer data) {
                     if (const char* t = webkit_web_view_get_title(v)) {
                       static_cast<LoadState*>(data)->title = t;
                     }
                   }),
                   &state);
  webkit_web_view_load_uri(
      view,
      "data:text/html,<html><head><title>Quillmere%20test</title></head><body>ok</body></html>");
  // The web process may finish before it reports the title; wait for both.
  while (!state.failed && !(state.finished && state.title == "Quillmere test")) {
    // TRUE blocks until an event is ready, so the loop does not spin while it waits.
    g_main_context_iteration(nullptr, TRUE);
  }
  EXPECT_FALSE(state.failed);
  EXPECT_EQ(state.title, "Quillmere test");
  gtk_widget_destroy(window);
}

}  // namespace

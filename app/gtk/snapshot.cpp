/*
 * Gets a cairo surface either by drawing a window's child offscreen, at once, or by asking a web
 * view, which answers through a callback. Both ways end in writePng, which encodes in memory and
 * goes to the disk only with the complete bytes. Waiting for frames is a separate step:
 * writeWindowPicture draws whatever layout is current, so a caller that has just changed style or
 * size awaits windowSettled first.
 */
#include "gtk/snapshot.h"

#include <gtk/gtk.h>

#include <string>
#include <system_error>

#include "core/files/atomic_file.h"
#include "gtk/webview/web_view.h"

namespace qm::desktop {
namespace {

constexpr const char* kEncodeFailed = "could not encode the snapshot";

std::string errnoText(int code) { return std::system_category().message(code); }

// cairo hands the encoded picture over in pieces; it is written out whole.
cairo_status_t collect(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::string pictureSize(int width, int height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

Picture writePng(cairo_surface_t* surface, const std::filesystem::path& path) {
  Picture out;
  // The size getters below work only on image surfaces; another type would report 0 x 0.
  if (!surface || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS ||
      cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) {
    out.error = kEncodeFailed;
    return out;
  }
  std::string png;
  if (cairo_surface_write_to_png_stream(surface, collect, &png) != CAIRO_STATUS_SUCCESS) {
    out.error = kEncodeFailed;
    return out;
  }
  if (const auto failure = replaceFileWhole(path, png, 0644)) {
    out.error = errnoText(failure->error);
    return out;
  }
  // These are device pixels: a 400 x 300 child drawn at scale 2 gives "800x600".
  out.size = pictureSize(cairo_image_surface_get_width(surface),
                         cairo_image_surface_get_height(surface));
  return out;
}

std::optional<std::shared_ptr<cairo_surface_t>> drawWindow(GtkWindow* window) {
  if (!window) return std::nullopt;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  if (!child || !gtk_widget_get_realized(child)) return std::nullopt;
  const int width = gtk_widget_get_allocated_width(child);
  const int height = gtk_widget_get_allocated_height(child);
  if (width <= 0 || height <= 0) return std::nullopt;
  const int scale = std::max(1, gtk_widget_get_scale_factor(child));
  // On failure cairo returns a surface in an error state, not null. Drawing on it does nothing,
  // and writePng's status check then reports it.
  std::shared_ptr<cairo_surface_t> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width * scale, height * scale),
      cairo_surface_destroy);
  // From here on drawing uses logical units, so the width and height below are not multiplied by
  // the scale.
  cairo_surface_set_device_scale(surface.get(), scale, scale);
  cairo_t* cr = cairo_create(surface.get());
  // Painted before the child, which would otherwise be covered by it.
  gtk_render_background(gtk_widget_get_style_context(GTK_WIDGET(window)), cr, 0, 0, width,
                        height);
  gtk_widget_draw(child, cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface.get());
  return surface;
}

namespace {

// One wait for a painted frame: the first of the frame and the limit answers;
// the other is then removed. Holds the frame clock until then.
struct FrameWait {
  Completion<bool> done;
  GdkFrameClock* clock = nullptr;
  // Zero means "not connected" here and "not running" for the timer; GLib hands out no zero ids.
  gulong painted = 0;
  guint timer = 0;

  // Both sources go before the answer, so neither can fire on a deleted wait. The deletion comes
  // last because `done` is a member.
  void finish(bool paintedFrame) {
    if (painted) g_signal_handler_disconnect(clock, painted);
    if (timer) g_source_remove(timer);
    g_object_unref(clock);
    done(paintedFrame);
    delete this;
  }
};

}  // namespace

CallbackAwaiter<bool> nextPaintedFrame(GtkWindow* window, std::chrono::milliseconds limit) {
  return callback<bool>([window, limit](Completion<bool> done) {
    GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window));
    // A window that is not realized has no frame clock, so the answer is false at once, without
    // waiting for the limit.
    if (!clock) {
      done(false);
      return;
    }
    auto* wait = new FrameWait{std::move(done), GDK_FRAME_CLOCK(g_object_ref(clock))};
    wait->painted = g_signal_connect_swapped(
        clock, "after-paint", G_CALLBACK(+[](FrameWait* w) { w->finish(true); }), wait);
    wait->timer = g_timeout_add(static_cast<guint>(limit.count()), +[](gpointer data) -> gboolean {
      auto* w = static_cast<FrameWait*>(data);
      w->timer = 0;  // ends with this call
      w->finish(false);
      return G_SOURCE_REMOVE;
    }, wait);
    // Asked for after the handler is connected; an idle window might otherwise paint nothing until
    // the limit.
    gtk_widget_queue_draw(GTK_WIDGET(window));
  });
}

// Takes at least three frames: the first only records a size (steady 0), the next two must match
// it (1, then 2). A change on the third frame resets the count, so two more equal frames are
// needed. It returns nothing, so running out of time looks the same to the caller as settling.
Task<void> windowSettled(GtkWindow* window, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int steady = 0;
  int width = -1;
  int height = -1;
  while (steady < 2) {
    // One deadline covers all rounds: with a limit of 500 ms and 100 ms used, the next frame gets
    // 400 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return;
    const std::optional<bool> painted = co_await nextPaintedFrame(window, left);
    if (!painted || !*painted) co_return;
    // A size asked of the display arrives as an event: have it answered, so
    // that the next frame lays it out.
    gdk_display_sync(gtk_widget_get_display(GTK_WIDGET(window)));
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    if (!child) co_return;
    const int w = gtk_widget_get_allocated_width(child);
    const int h = gtk_widget_get_allocated_height(child);
    steady = (w == width && h == height) ? steady + 1 : 0;
    width = w;
    height = h;
  }
}

Picture writeWindowPicture(GtkWindow* window, const std::filesystem::path& path) {
  const auto surface = drawWindow(window);
  if (!surface) return Picture{"", "the window has nothing to draw"};
  return writePng(surface->get(), path);
}

void writeWebViewPicture(WebView& web, const std::filesystem::path& path,
                         std::function<void(Picture)> done) {
  // The path is captured by value because the answer can come after this call has returned.
  web.snapshot([path, done = std::move(done)](std::optional<Surface> surface) {
    // Two kinds of nothing are caught: no surface at all, and a surface holding null.
    if (!surface || !*surface) {
      done(Picture{"", "the web view gave no picture"});
      return;
    }
    done(writePng(surface->get(), path));
  });
}

CallbackAwaiter<Picture> writeWebViewPicture(WebView& web, const std::filesystem::path& path) {
  return callback<Picture>([&web, path](Completion<Picture> done) {
    writeWebViewPicture(web, path, [done](Picture p) { done(std::move(p)); });
  });
}

}  // namespace qm::desktop

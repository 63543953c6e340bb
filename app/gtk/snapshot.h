#pragma once
// Pictures of the app as PNG files: the visible area of a web view, and a whole
// window's content (native widgets such as the status overlay included) drawn
// over the theme's window background, since a window's own drawing leaves
// transparent what the theme paints behind it.
//
// Every file is written through the app's atomic replace (a temporary file
// beside the target, synced, then renamed over it), so a reader never sees half
// a picture, a crash right after leaves no empty one, and a failure leaves no
// file. Each
// success gives the picture's pixel size as "WxH". GTK main thread only; the
// web-view picture answers later, on the main loop, and never after the view's
// wrapper is gone.
#include <cairo.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/runtime/task.h"

typedef struct _GtkWindow GtkWindow;

namespace qm::desktop {

class WebView;

// The outcome of writing one picture: its size, or why there is none.
struct Picture {
  std::string size;   // "WxH" in pixels
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

// "WxH" with decimal numbers and nothing between them.
std::string pictureSize(int width, int height);

// Writes `surface` (an image surface) as PNG at `path`, replacing it whole. The
// error is the file system's text for a folder that is missing or not
// writable, "could not encode the snapshot" when cairo cannot encode it.
Picture writePng(cairo_surface_t* surface, const std::filesystem::path& path);

// The window's child drawn onto an ARGB surface first filled with the theme's
// window background, at the window's scale; nothing while it has no child or
// no size.
std::optional<std::shared_ptr<cairo_surface_t>> drawWindow(GtkWindow* window);

// Resolves (true) once the window has painted a frame asked for now, or (false)
// after `limit` when none comes (a hidden window paints none). A change of
// style or size is laid out on the frame after it, so a picture taken then
// shows it.
CallbackAwaiter<bool> nextPaintedFrame(GtkWindow* window, std::chrono::milliseconds limit);

// Waits until the window's content keeps its size over two painted frames,
// each after a round trip to the display, at most `limit`: a theme change
// restyles on the next frame, but a window whose size it changes gets that
// size only once the display has answered.
Task<void> windowSettled(GtkWindow* window, std::chrono::milliseconds limit);
Picture writeWindowPicture(GtkWindow* window, const std::filesystem::path& path);

// The view's visible area as PNG at `path`; `done` runs on the main loop.
void writeWebViewPicture(WebView& web, const std::filesystem::path& path,
                         std::function<void(Picture)> done);
CallbackAwaiter<Picture> writeWebViewPicture(WebView& web, const std::filesystem::path& path);

}  // namespace qm::desktop

#pragma once
// Synthesised input on GTK: pointer, scroll and key events made as GdkEvents
// with the seat's own pointer and keyboard devices and the display's clock as
// their time, aimed at the GdkWindow under the point and handed to
// gtk_main_do_event, so GTK's grabs, focus handling and accelerators treat them
// as a person's. The web engine counts clicks from the times and positions of
// the presses, so a double click within one request arrives with detail 2;
// the first press of each request starts a new count, so separate requests
// are separate clicks (detail 1) however quickly they follow at one point.
//
// Points are CSS pixels of a web view's viewport; the page zoom scales them to
// widget pixels. Key events go to the app's modal window when one is up, else
// its active window, else the given one. GTK main thread only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/input/input_plan.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace qm::desktop::input {

struct PointerOutcome {
  double windowX = 0, windowY = 0;     // the point in the toplevel's coordinates
  std::optional<std::string> hitView;  // type name of the deepest widget there
  bool windowIsKey = false;            // the toplevel is active now
};

// Sends the events of a "mouse" request at (x, y) of `webView`'s page. Nothing
// when the view is not in a realized toplevel.
std::optional<PointerOutcome> sendPointer(GtkWidget* webView, double x, double y,
                                          std::string_view kind, std::int64_t count,
                                          unsigned modifiers);

// One smooth-scroll event of `pixels` widget pixels (positive towards the end
// of the page) at (x, y) of the page; `stop` sends the scroll-stop event
// instead. False when the view is not in a realized toplevel.
bool sendScroll(GtkWidget* webView, double x, double y, std::int32_t pixels, bool stop);

// The widget pixels one smooth-scroll unit moves a web view `viewHeight`
// pixels tall: the engine's line step, measured on a page's scrollY as
// height^(2/3) rounded down (54 at 400, 78 at 700, 99 at 1000).
double pixelsPerScrollUnit(int viewHeight);

// The window key events go to: a visible modal window of the app, else its
// active one, else `fallback`'s toplevel.
GtkWindow* keyTarget(GtkWidget* fallback);

// A press and release of each stroke on `window`.
void sendKeys(GtkWindow* window, const std::vector<KeyStroke>& strokes, unsigned modifiers);

// Whether GDK knows a key by this name.
bool knowsKeyName(std::string_view name);

// The type name of the deepest visible widget of `toplevel` at (x, y) of its
// coordinates; nothing when none is there.
std::optional<std::string> widgetTypeAt(GtkWidget* toplevel, double x, double y);

}  // namespace qm::desktop::input

#include "gtk/input/synthetic_input.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <string>

#include "base/utf8.h"

namespace qm::desktop::input {
namespace {

// The display's clock: X servers stamp events with the monotonic clock in
// milliseconds, so these times order correctly against real events.
guint32 eventTime() { return static_cast<guint32>(g_get_monotonic_time() / 1000); }

GdkModifierType gdkModifiers(unsigned flags) {
  unsigned m = 0;
  if (flags & kShift) m |= GDK_SHIFT_MASK;
  if (flags & kControl) m |= GDK_CONTROL_MASK;
  if (flags & kAlt) m |= GDK_MOD1_MASK;
  return static_cast<GdkModifierType>(m);
}

GdkSeat* seatOf(GtkWidget* widget) {
  return gdk_display_get_default_seat(gtk_widget_get_display(widget));
}

// The seat's pointer as the event's device and a physical mouse as its
// source, as the toolkit fills in for real events.
void setPointerDevices(GdkEvent* event, GdkSeat* seat) {
  GdkDevice* pointer = gdk_seat_get_pointer(seat);
  gdk_event_set_device(event, pointer);
  GdkDevice* source = pointer;
  GList* slaves = gdk_seat_get_slaves(seat, GDK_SEAT_CAPABILITY_POINTER);
  for (GList* l = slaves; l; l = l->next) {
    if (gdk_device_get_source(GDK_DEVICE(l->data)) == GDK_SOURCE_MOUSE) {
      source = GDK_DEVICE(l->data);
      break;
    }
  }
  g_list_free(slaves);
  gdk_event_set_source_device(event, source);
}

// The deepest visible GdkWindow under (x, y) of `window`, and the point in it.
GdkWindow* windowAt(GdkWindow* window, double x, double y, double* outX, double* outY) {
  for (GList* l = gdk_window_peek_children(window); l; l = l->next) {
    GdkWindow* child = GDK_WINDOW(l->data);
    if (!gdk_window_is_visible(child)) continue;
    int cx = 0, cy = 0;
    gdk_window_get_position(child, &cx, &cy);
    const double lx = x - cx, ly = y - cy;
    if (lx < 0 || ly < 0 || lx >= gdk_window_get_width(child) || ly >= gdk_window_get_height(child))
      continue;
    return windowAt(child, lx, ly, outX, outY);
  }
  *outX = x;
  *outY = y;
  return window;
}

// Where a page point of `webView` is: its toplevel, the point there, and the
// GdkWindow that receives it with the point in that window.
struct Aim {
  GtkWidget* toplevel = nullptr;
  double topX = 0, topY = 0;
  GdkWindow* window = nullptr;
  double x = 0, y = 0, rootX = 0, rootY = 0;
};

std::optional<Aim> aim(GtkWidget* webView, double pageX, double pageY) {
  GtkWidget* top = gtk_widget_get_toplevel(webView);
  if (!gtk_widget_is_toplevel(top) || !gtk_widget_get_realized(top)) return std::nullopt;
  double zoom = 1;
  if (WEBKIT_IS_WEB_VIEW(webView)) zoom = webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(webView));
  int tx = 0, ty = 0;
  if (!gtk_widget_translate_coordinates(webView, top, 0, 0, &tx, &ty)) return std::nullopt;
  Aim a;
  a.toplevel = top;
  a.topX = tx + pageX * zoom;
  a.topY = ty + pageY * zoom;
  GdkWindow* topWindow = gtk_widget_get_window(top);
  a.window = windowAt(topWindow, a.topX, a.topY, &a.x, &a.y);
  int rx = 0, ry = 0;
  gdk_window_get_root_coords(topWindow, 0, 0, &rx, &ry);
  a.rootX = rx + a.topX;
  a.rootY = ry + a.topY;
  return a;
}

void dispatch(GdkEvent* event) {
  gtk_main_do_event(event);
  gdk_event_free(event);
}

// Dispatches the first press of a request so that nothing counts it with the
// presses of earlier requests: the engine counts a press at the same place
// within the double-click time as the next click of a series, and separate
// requests are separate clicks however quickly they follow. For the one
// synchronous dispatch the toolkit's double-click time and distance are 0, so
// no earlier press is near enough; the settings are reset at once after.
void dispatchFreshPress(GdkEvent* event, GtkWidget* widget) {
  GtkSettings* settings = gtk_widget_get_settings(widget);
  g_object_set(settings, "gtk-double-click-time", 0, "gtk-double-click-distance", 0, nullptr);
  dispatch(event);
  gtk_settings_reset_property(settings, "gtk-double-click-time");
  gtk_settings_reset_property(settings, "gtk-double-click-distance");
}

GdkEvent* pointerEvent(GdkEventType type, const Aim& a, GdkSeat* seat) {
  GdkEvent* event = gdk_event_new(type);
  event->any.window = GDK_WINDOW(g_object_ref(a.window));
  event->any.send_event = FALSE;
  setPointerDevices(event, seat);
  return event;
}

}  // namespace

std::optional<PointerOutcome> sendPointer(GtkWidget* webView, double x, double y,
                                          std::string_view kind, std::int64_t count,
                                          unsigned modifiers) {
  const std::optional<Aim> found = aim(webView, x, y);
  if (!found) return std::nullopt;
  GdkSeat* seat = seatOf(webView);
  const GdkModifierType mods = gdkModifiers(modifiers);
  unsigned held = 0;
  bool pressed = false;
  for (const PointerEvent& step : pointerEvents(kind, count)) {
    // Each event looks again: an earlier one may have opened or moved a window.
    const std::optional<Aim> a = aim(webView, x, y);
    if (!a) break;
    const guint32 time = eventTime();
    if (step.type == PointerEvent::Type::move) {
      GdkEvent* e = pointerEvent(GDK_MOTION_NOTIFY, *a, seat);
      e->motion.time = time;
      e->motion.x = a->x;
      e->motion.y = a->y;
      e->motion.x_root = a->rootX;
      e->motion.y_root = a->rootY;
      e->motion.state = static_cast<guint>(mods) | held;
      dispatch(e);
      continue;
    }
    const bool press = step.type == PointerEvent::Type::press;
    GdkEvent* e = pointerEvent(press ? GDK_BUTTON_PRESS : GDK_BUTTON_RELEASE, *a, seat);
    e->button.time = time;
    e->button.x = a->x;
    e->button.y = a->y;
    e->button.x_root = a->rootX;
    e->button.y_root = a->rootY;
    e->button.button = static_cast<guint>(step.button);
    const unsigned buttonMask = step.button == 3 ? GDK_BUTTON3_MASK : GDK_BUTTON1_MASK;
    // The state is the one before the event: a release still holds its button.
    if (!press) held |= buttonMask;
    e->button.state = static_cast<guint>(mods) | held;
    if (press)
      held |= buttonMask;
    else
      held &= ~buttonMask;
    if (press && !pressed) {
      pressed = true;
      dispatchFreshPress(e, webView);
    } else {
      dispatch(e);
    }
  }
  const std::optional<Aim> last = aim(webView, x, y);
  const Aim& a = last ? *last : *found;
  PointerOutcome out;
  out.windowX = a.topX;
  out.windowY = a.topY;
  out.hitView = widgetTypeAt(a.toplevel, a.topX, a.topY);
  out.windowIsKey = GTK_IS_WINDOW(a.toplevel) && gtk_window_is_active(GTK_WINDOW(a.toplevel));
  return out;
}

bool sendScroll(GtkWidget* webView, double x, double y, std::int32_t pixels, bool stop) {
  const std::optional<Aim> a = aim(webView, x, y);
  if (!a) return false;
  GdkEvent* e = pointerEvent(GDK_SCROLL, *a, seatOf(webView));
  e->scroll.time = eventTime();
  e->scroll.x = a->x;
  e->scroll.y = a->y;
  e->scroll.x_root = a->rootX;
  e->scroll.y_root = a->rootY;
  e->scroll.direction = GDK_SCROLL_SMOOTH;
  e->scroll.delta_x = 0;
  e->scroll.delta_y =
      stop ? 0 : pixels / pixelsPerScrollUnit(gtk_widget_get_allocated_height(webView));
  e->scroll.is_stop = stop ? TRUE : FALSE;
  dispatch(e);
  return true;
}

double pixelsPerScrollUnit(int viewHeight) {
  // In single precision as the engine computes it: 1000^(2/3) gives 99, not 100.
  const float step = std::floor(std::pow(static_cast<float>(viewHeight), 2.0f / 3.0f));
  return step >= 1 ? step : 1;
}

GtkWindow* keyTarget(GtkWidget* fallback) {
  GtkWindow* active = nullptr;
  GtkWindow* modal = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    if (!gtk_widget_get_visible(GTK_WIDGET(w)) || !gtk_widget_get_realized(GTK_WIDGET(w))) continue;
    if (gtk_window_get_modal(w)) modal = w;
    if (gtk_window_is_active(w)) active = w;
  }
  g_list_free(all);
  if (modal) return modal;
  if (active) return active;
  GtkWidget* top = fallback ? gtk_widget_get_toplevel(fallback) : nullptr;
  return top && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

void sendKeys(GtkWindow* window, const std::vector<KeyStroke>& strokes, unsigned modifiers) {
  GtkWidget* widget = GTK_WIDGET(window);
  GdkWindow* gdkWindow = gtk_widget_get_window(widget);
  if (!gdkWindow) return;
  GdkKeymap* keymap = gdk_keymap_get_for_display(gtk_widget_get_display(widget));
  GdkDevice* keyboard = gdk_seat_get_keyboard(seatOf(widget));
  const GdkModifierType mods = gdkModifiers(modifiers);
  for (const KeyStroke& stroke : strokes) {
    const guint keyval = stroke.keyName.empty() ? gdk_unicode_to_keyval(stroke.codePoint)
                                                : gdk_keyval_from_name(stroke.keyName.c_str());
    if (keyval == GDK_KEY_VoidSymbol || keyval == 0) continue;
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    gdk_keymap_get_entries_for_keyval(keymap, keyval, &keys, &n);
    std::string text;
    if (const gunichar ch = gdk_keyval_to_unicode(keyval); ch != 0) base::append_utf8(text, ch);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
      GdkEvent* e = gdk_event_new(type);
      e->key.window = GDK_WINDOW(g_object_ref(gdkWindow));
      e->key.send_event = FALSE;
      e->key.time = eventTime();
      e->key.state = mods;
      e->key.keyval = keyval;
      e->key.length = static_cast<gint>(text.size());
      e->key.string = g_strdup(text.c_str());
      if (n > 0) {
        e->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
        e->key.group = static_cast<guint8>(keys[0].group);
      }
      gdk_event_set_device(e, keyboard);
      gdk_event_set_source_device(e, keyboard);
      dispatch(e);
    }
    g_free(keys);
  }
}

bool knowsKeyName(std::string_view name) {
  const std::string n(name);
  const guint keyval = gdk_keyval_from_name(n.c_str());
  return keyval != GDK_KEY_VoidSymbol && keyval != 0;
}

namespace {

struct HitSearch {
  GtkWidget* top;
  double x, y;
  GtkWidget* found = nullptr;
};

void findDeepest(GtkWidget* widget, gpointer data) {
  auto* search = static_cast<HitSearch*>(data);
  if (!gtk_widget_get_visible(widget) || !gtk_widget_get_mapped(widget)) return;
  int wx = 0, wy = 0;
  if (!gtk_widget_translate_coordinates(search->top, widget, static_cast<int>(search->x),
                                        static_cast<int>(search->y), &wx, &wy))
    return;
  GtkAllocation alloc;
  gtk_widget_get_allocation(widget, &alloc);
  if (wx < 0 || wy < 0 || wx >= alloc.width || wy >= alloc.height) return;
  // Later children draw over earlier ones (an overlay's layers), so the last
  // one hit wins.
  search->found = widget;
  if (GTK_IS_CONTAINER(widget)) {
    HitSearch inner{search->top, search->x, search->y, nullptr};
    gtk_container_forall(GTK_CONTAINER(widget), findDeepest, &inner);
    if (inner.found) search->found = inner.found;
  }
}

}  // namespace

std::optional<std::string> widgetTypeAt(GtkWidget* toplevel, double x, double y) {
  if (!toplevel || !GTK_IS_CONTAINER(toplevel)) return std::nullopt;
  HitSearch search{toplevel, x, y, nullptr};
  gtk_container_forall(GTK_CONTAINER(toplevel), findDeepest, &search);
  if (!search.found) return std::nullopt;
  return std::string(G_OBJECT_TYPE_NAME(search.found));
}

}  // namespace qm::desktop::input

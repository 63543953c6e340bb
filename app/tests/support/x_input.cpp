/*
 * Finds windows by walking the X window tree and sends them synthetic pointer and key events over
 * one display connection, opened by the constructor and closed by the destructor. A test takes a
 * box from find, clicks at root coordinates inside it, then sends keys, which go to whatever has
 * the focus. Only find checks for a missing display, so call ok() before the rest.
 */
#include "tests/support/x_input.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <functional>
#include <vector>

namespace qm::desktop::testing {
namespace {

// A '+' separates only after a non-empty part: "ctrl+c" gives "ctrl" and "c", while "ctrl++" gives
// "ctrl" and "+".
std::vector<std::string> split(const std::string& combo) {
  std::vector<std::string> parts;
  std::string part;
  for (const char c : combo) {
    if (c == '+' && !part.empty()) {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  parts.push_back(part);
  return parts;
}

}  // namespace

XInput::XInput() : display_(XOpenDisplay(nullptr)) {}

XInput::~XInput() {
  if (display_) XCloseDisplay(display_);
}

std::optional<WindowBox> XInput::find(const std::string& title) const {
  if (!display_) return std::nullopt;
  std::optional<WindowBox> found;
  std::function<void(Window, int)> walk = [&](Window w, int depth) {
    // Depth 0 is the root and 1 its children; 2 also reaches a window that a window manager has
    // put inside a frame.
    if (found || depth > 2) return;
    char* name = nullptr;
    XWindowAttributes attrs;
    if (XFetchName(display_, w, &name) && name && title == name &&
        XGetWindowAttributes(display_, w, &attrs) && attrs.map_state == IsViewable) {
      int x = 0, y = 0;
      Window child;
      // The position in attrs is relative to the parent, so the origin is translated to the root.
      XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
      found = WindowBox{x, y, attrs.width, attrs.height};
    }
    if (name) XFree(name);
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!found && XQueryTree(display_, w, &root, &parent, &children, &n)) {
      for (unsigned i = 0; i < n && !found; ++i) walk(children[i], depth + 1);
    }
    if (children) XFree(children);
  };
  walk(DefaultRootWindow(display_), 0);
  return found;
}

int XInput::mappedTopLevels() const {
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  int mapped = 0;
  if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &n)) {
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes attrs;
      if (XGetWindowAttributes(display_, children[i], &attrs) && attrs.map_state == IsViewable) {
        ++mapped;
      }
    }
  }
  if (children) XFree(children);
  return mapped;
}

void XInput::click(int x, int y, unsigned button) const {
  XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display_, button, True, CurrentTime);
  XTestFakeButtonEvent(display_, button, False, CurrentTime);
  // Xlib buffers requests; without the flush the events could wait here unsent.
  XFlush(display_);
}

void XInput::key(const std::string& combo) const {
  std::vector<KeyCode> codes;
  for (const auto& part : split(combo)) {
    std::string name = part;
    if (part == "ctrl") name = "Control_L";
    if (part == "shift") name = "Shift_L";
    if (part == "alt") name = "Alt_L";
    codes.push_back(XKeysymToKeycode(display_, XStringToKeysym(name.c_str())));
  }
  for (const KeyCode c : codes) XTestFakeKeyEvent(display_, c, True, CurrentTime);
  // Modifiers must be down before the key and outlast it: "ctrl+shift+c" releases c, then shift,
  // then ctrl.
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
    XTestFakeKeyEvent(display_, *it, False, CurrentTime);
  }
  XFlush(display_);
}

void XInput::type(const std::string& text) const {
  for (const char c : text) key(std::string(1, c));
}

}  // namespace qm::desktop::testing

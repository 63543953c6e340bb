/*
 * Asks the X server for the CLIPBOARD selection and returns what its owner sends. readClipboard
 * makes a tiny window that is never mapped, just to receive the reply, waits for SelectionNotify
 * and copies the property the owner filled. read_clipboard_elsewhere runs that on a new thread, so
 * the caller's main loop stays free to answer.
 */
#include "tests/support/x_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>

namespace qm::desktop::testing {
namespace {

std::optional<std::string> readClipboard() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  const Window window =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom into = XInternAtom(display, "QM_TEST_CLIPBOARD", False);
  XConvertSelection(display, clipboard, utf8, into, window, CurrentTime);
  XFlush(display);
  std::optional<std::string> text;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < end) {
    if (!XPending(display)) {
      pollfd fd{ConnectionNumber(display), POLLIN, 0};
      ::poll(&fd, 1, 100);
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != SelectionNotify) continue;
    answered = true;
    // None means the conversion failed, for example because nothing owns the clipboard; the result
    // stays nullopt.
    if (event.xselection.property == None) break;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so 1 << 20 admits 4 MiB.
    if (XGetWindowProperty(display, window, into, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success &&
        data) {
      text = std::string(reinterpret_cast<char*>(data), count);
    }
    if (data) XFree(data);
  }
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  return text;
}

}  // namespace

// The future's destructor waits for the thread, so hold on to it while the main loop runs.
std::future<std::optional<std::string>> read_clipboard_elsewhere() {
  return std::async(std::launch::async, readClipboard);
}

}  // namespace qm::desktop::testing

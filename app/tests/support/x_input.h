#pragma once
// Input for the window tests, synthesised with the XTest extension on the
// display the test runs on, so it travels the same road as a person's: the X
// server, the app's toolkit, its accelerators, then the focused widget.
#include <optional>
#include <string>

typedef struct _XDisplay Display;

namespace qm::desktop::testing {

struct WindowBox {
  int x = 0, y = 0, width = 0, height = 0;
};

class XInput {
 public:
  XInput();
  ~XInput();
  XInput(const XInput&) = delete;
  XInput& operator=(const XInput&) = delete;

  bool ok() const { return display_ != nullptr; }
  // A mapped top-level window named `title`, in root coordinates.
  std::optional<WindowBox> find(const std::string& title) const;
  // How many top-level windows are mapped (an open menu is one of its own).
  int mappedTopLevels() const;
  // A press and release of `button` (1 the primary, 2 the middle one).
  void click(int x, int y, unsigned button = 1) const;
  // A key with modifiers, as "ctrl+shift+c", "Tab" or "F10" (X key names).
  void key(const std::string& combo) const;
  // Letters and digits, one key each.
  void type(const std::string& text) const;

 private:
  Display* display_ = nullptr;
};

}  // namespace qm::desktop::testing

#pragma once
// What the automation's synthesised input sends, decided without a display:
// the modifier names, the keys a "key" or "type" request becomes, the events of
// a "mouse" kind and the steps of a "scroll". The window layer turns each
// stroke into toolkit events; everything it does not need a display for is
// here, so the rules have one home and table tests.
// Pure; any thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::desktop::input {

// Modifier flags; Command has no key of its own here and is sent as Control,
// as the app's menus map it.
enum Modifier : unsigned {
  kNoModifier = 0,
  kShift = 1u << 0,
  kControl = 1u << 1,
  kAlt = 1u << 2,
};

// The union of the names' flags, matched after lower-casing ASCII letters:
// "cmd", "command", "meta", "ctrl", "control" → Control; "alt", "option" → Alt;
// "shift" → Shift. Other names are ignored.
unsigned modifierFlags(const std::vector<std::string>& names);

// One key press and release: a key the toolkit knows by name ("Return",
// "Home", "F5"), or a character given by its code point.
struct KeyStroke {
  std::string keyName;     // set for a named key
  char32_t codePoint = 0;  // set when keyName is empty
  bool operator==(const KeyStroke&) const = default;
};

// The strokes of a "key" request. The table first ("enter"/"return" → Return,
// "tab", "escape", "backspace"/"delete" → BackSpace, "space", the four
// "arrow…" names → Left, Right, Down, Up), matched lower-cased; then a single
// code point is that character; then a longer name the toolkit knows
// (`knowsName`, asked with the request's own text) is that key; else one
// stroke per code point of the text. Empty text gives no stroke.
std::vector<KeyStroke> keyStrokes(std::string_view key,
                                  const std::function<bool(std::string_view)>& knowsName);

// The strokes of a "type" request: one per code point, so each user-perceived
// character of several code points takes several strokes and the same text
// arrives. Grouped by character, in order.
std::vector<std::vector<KeyStroke>> typedStrokes(std::string_view text);

// One pointer event of a "mouse" request.
struct PointerEvent {
  enum class Type { move, press, release };
  Type type = Type::move;
  int button = 0;      // 1 left, 3 right; 0 for a move
  int clickCount = 0;  // 0 for a move; else the left presses so far, at least 1
  bool operator==(const PointerEvent&) const = default;
};

// "move", "down", "up", "right" compared exactly; anything else is a click:
// a move, then `count` left press-release pairs, at least 1 and at most
// kMaxClicks (a request for billions would hold the main thread for hours).
inline constexpr std::int64_t kMaxClicks = 1000;
std::vector<PointerEvent> pointerEvents(std::string_view kind, std::int64_t count);

// A "scroll" request made safe to send.
struct ScrollPlan {
  std::int32_t pixelsPerStep = 0;  // dy × zoom, rounded half away from zero, clamped to 32 bits
  std::int64_t steps = 1;          // at least 1
  double intervalMs = 16;          // never negative
};
ScrollPlan scrollPlan(double dy, double zoom, std::optional<std::int64_t> steps,
                      std::optional<double> intervalMs);

}  // namespace qm::desktop::input

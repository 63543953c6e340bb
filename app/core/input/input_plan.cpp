/*
 * Turns the loose values of an input request into bounded lists and numbers that can be sent as
 * they stand. Key requests go through the table and then through code points, while typed text is
 * first split into graphemes and each of those into code points. Scroll and pointer requests have
 * their numbers clamped before any conversion to a narrower type. No state is kept between calls.
 */
#include "core/input/input_plan.h"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "base/ascii.h"
#include "base/utf8.h"
#include "core/text/graphemes.h"

namespace qm::desktop::input {
namespace {

std::vector<char32_t> codePoints(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < text.size();) {
    base::Utf8Step step = base::decode_utf8(text, pos);
    out.push_back(step.code_point);
    pos += step.length;
  }
  return out;
}

// The left names must be lower case: keyStrokes compares them with the lower-cased request, so an
// entry with a capital would never match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kKeyTable{{
    {"enter", "Return"},
    {"return", "Return"},
    {"tab", "Tab"},
    {"escape", "Escape"},
    {"backspace", "BackSpace"},
    {"delete", "BackSpace"},
    {"space", "space"},
    {"arrowleft", "Left"},
    {"arrowright", "Right"},
    {"arrowdown", "Down"},
    {"arrowup", "Up"},
}};

}  // namespace

// Flags are joined with OR, so repeats and synonyms do no harm: "cmd", "ctrl" and "shift" give
// kControl | kShift, which is 3.
unsigned modifierFlags(const std::vector<std::string>& names) {
  unsigned flags = kNoModifier;
  for (const std::string& name : names) {
    const std::string n = base::ascii_lowercase(name);
    if (n == "cmd" || n == "command" || n == "meta" || n == "ctrl" || n == "control")
      flags |= kControl;
    else if (n == "alt" || n == "option")
      flags |= kAlt;
    else if (n == "shift")
      flags |= kShift;
  }
  return flags;
}

std::vector<KeyStroke> keyStrokes(std::string_view key,
                                  const std::function<bool(std::string_view)>& knowsName) {
  const std::string lower = base::ascii_lowercase(key);
  for (const auto& [name, keyName] : kKeyTable)
    if (lower == name) return {KeyStroke{std::string(keyName), 0}};
  const std::vector<char32_t> points = codePoints(key);
  if (points.size() == 1) return {KeyStroke{{}, points.front()}};
  // "F5" has two code points, so the toolkit is asked; if it does not know the name, or no
  // function was given, the strokes are "F" and "5".
  if (points.size() > 1 && knowsName && knowsName(key)) return {KeyStroke{std::string(key), 0}};
  std::vector<KeyStroke> out;
  for (char32_t cp : points) out.push_back(KeyStroke{{}, cp});
  return out;
}

std::vector<std::vector<KeyStroke>> typedStrokes(std::string_view text) {
  std::vector<std::vector<KeyStroke>> out;
  for (const std::string& character : graphemes(text)) {
    // This reference holds only until the next emplace_back, which may move the groups. An "e"
    // followed by U+0301 fills one group with two strokes.
    std::vector<KeyStroke>& strokes = out.emplace_back();
    for (char32_t cp : codePoints(character)) strokes.push_back(KeyStroke{{}, cp});
  }
  return out;
}

ScrollPlan scrollPlan(double dy, double zoom, std::optional<std::int64_t> steps,
                      std::optional<double> intervalMs) {
  ScrollPlan plan;
  const double pixels = dy * zoom;
  // std::round rounds halves away from zero; NaN and out-of-range values are
  // clamped rather than converted, which would be undefined.
  const double rounded = std::round(pixels);
  // A double holds both 32-bit bounds exactly, so a clamped value always fits the cast below.
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  if (std::isnan(rounded))
    plan.pixelsPerStep = 0;
  else
    plan.pixelsPerStep = static_cast<std::int32_t>(rounded < lo ? lo : rounded > hi ? hi : rounded);
  plan.steps = steps && *steps >= 1 ? *steps : 1;
  // An absent interval keeps the plan's default of 16, while a given one that is zero, negative or
  // not finite becomes 0.
  if (intervalMs) plan.intervalMs = std::isfinite(*intervalMs) && *intervalMs > 0 ? *intervalMs : 0;
  return plan;
}

std::vector<PointerEvent> pointerEvents(std::string_view kind, std::int64_t count) {
  using T = PointerEvent::Type;
  if (kind == "move") return {{T::move, 0, 0}};
  if (kind == "down") return {{T::press, 1, 1}};
  if (kind == "up") return {{T::release, 1, 1}};
  if (kind == "right") return {{T::move, 0, 0}, {T::press, 3, 1}, {T::release, 3, 1}};
  std::vector<PointerEvent> out{{T::move, 0, 0}};
  // Clamped while still 64 bits wide, so the cast to int in the loop cannot lose anything.
  const std::int64_t n = count < 1 ? 1 : count > kMaxClicks ? kMaxClicks : count;
  // The click count rises with each pair: a count of 2 gives move, press 1, release 1, press 2,
  // release 2.
  for (int i = 1; i <= static_cast<int>(n); ++i) {
    out.push_back({T::press, 1, i});
    out.push_back({T::release, 1, i});
  }
  return out;
}

}  // namespace qm::desktop::input

// The display-free rules of the synthesised input: modifier names, the keys a
// request becomes, the pointer events of each mouse kind and the scroll steps.
#include "core/input/input_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace qm::desktop::input {
namespace {

// Case is ignored and several names share one flag: cmd, command, meta, ctrl and control each give
// kControl. A name that is not known, or an empty one, adds nothing, so {"Shift", "cmd", "bogus"}
// is expected to give kShift | kControl.
TEST(InputPlan, ModifierNamesMapToFlags) {
  struct Case {
    std::vector<std::string> names;
    unsigned flags;
  };
  const std::vector<Case> cases = {
      {{}, kNoModifier},
      {{"Shift", "cmd", "bogus"}, kShift | kControl},
      {{"COMMAND"}, kControl},
      {{"meta"}, kControl},
      {{"Ctrl", "control"}, kControl},
      {{"alt"}, kAlt},
      {{"Option", "shift"}, kAlt | kShift},
      {{"super", "hyper", ""}, kNoModifier},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.names));
    EXPECT_EQ(modifierFlags(c.names), c.flags);
  }
}

// A key name can end in three ways: an alias matched without regard to case ("TAB" gives "Tab"), a
// name that the predicate accepts exactly as written ("F5"), or, failing both, one stroke for each
// code point of the text.
TEST(InputPlan, KeyNamesBecomeStrokes) {
  // This predicate takes the place of the toolkit's key lookup. It accepts two names only, which
  // is why "xyz" and the lower-case "home" fall through to characters.
  const auto knows = [](std::string_view name) { return name == "Home" || name == "F5"; };
  // A stroke has one of two forms: a key name with code point 0, or an empty name with a code
  // point. This helper builds the first form and the next one builds the second.
  const auto named = [](std::string n) { return std::vector<KeyStroke>{{std::move(n), 0}}; };
  const auto chars = [](std::vector<char32_t> cps) {
    std::vector<KeyStroke> out;
    for (char32_t c : cps) out.push_back({{}, c});
    return out;
  };
  struct Case {
    std::string key;
    std::vector<KeyStroke> strokes;
  };
  const std::vector<Case> cases = {
      {"Enter", named("Return")},
      {"return", named("Return")},
      {"TAB", named("Tab")},
      {"Escape", named("Escape")},
      {"Backspace", named("BackSpace")},
      {"delete", named("BackSpace")},
      {"space", named("space")},
      {"ArrowLeft", named("Left")},
      {"arrowright", named("Right")},
      {"ArrowDown", named("Down")},
      {"ArrowUp", named("Up")},
      {"a", chars({U'a'})},
      {"A", chars({U'A'})},
      {"\xC3\xA9", chars({U'\u00e9'})},
      {"Home", named("Home")},
      {"F5", named("F5")},
      {"home", chars({U'h', U'o', U'm', U'e'})},  // the toolkit's names are exact
      {"xyz", chars({U'x', U'y', U'z'})},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    std::vector<KeyStroke> got = keyStrokes(c.key, knows);
    // This has to stop the test, because the loop below uses an index bounded by got to read
    // c.strokes.
    ASSERT_EQ(got.size(), c.strokes.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].keyName, c.strokes[i].keyName);
      EXPECT_EQ(got[i].codePoint, c.strokes[i].codePoint);
    }
  }
}

// A group holds what a reader sees as one character, and its strokes are the code points that make
// it up. The two counts differ for combining marks: "e" followed by U+0301 is one group of two
// strokes.
TEST(InputPlan, TypedTextIsOneGroupPerCharacterAndOneStrokePerCodePoint) {
  const auto cps = [](const std::vector<std::vector<KeyStroke>>& groups) {
    std::vector<std::vector<char32_t>> out;
    for (const auto& g : groups) {
      auto& o = out.emplace_back();
      for (const KeyStroke& s : g) {
        EXPECT_TRUE(s.keyName.empty());
        o.push_back(s.codePoint);
      }
    }
    return out;
  };
  // The seven bytes are UTF-8 sequences of one, two and four bytes, so three code points are
  // expected, each in a group of its own.
  EXPECT_EQ(cps(typedStrokes("a\xC3\xA9\xF0\x9F\x98\x80")),
            (std::vector<std::vector<char32_t>>{{U'a'}, {U'\u00e9'}, {U'\U0001F600'}}));
  EXPECT_EQ(cps(typedStrokes("e\xCC\x81")), (std::vector<std::vector<char32_t>>{{U'e', 0x301}}));
  EXPECT_TRUE(typedStrokes("").empty());
}

// Kinds are matched exactly, and one that is not recognised acts as a click, so "Move" presses the
// button while "move" does not. The count matters to clicks alone: "down" with 3 is still one
// press. In a click of 2 the second press and release carry the number 2.
TEST(InputPlan, MouseKindsChooseTheirEvents) {
  using T = PointerEvent::Type;
  const PointerEvent move{T::move, 0, 0};
  struct Case {
    std::string kind;
    std::int64_t count;
    std::vector<PointerEvent> events;
  };
  const std::vector<Case> cases = {
      {"click", 1, {move, {T::press, 1, 1}, {T::release, 1, 1}}},
      {"click",
       2,
       {move, {T::press, 1, 1}, {T::release, 1, 1}, {T::press, 1, 2}, {T::release, 1, 2}}},
      {"click", 0, {move, {T::press, 1, 1}, {T::release, 1, 1}}},
      {"click", -1, {move, {T::press, 1, 1}, {T::release, 1, 1}}},
      {"Move", 1, {move, {T::press, 1, 1}, {T::release, 1, 1}}},
      {"anything", 1, {move, {T::press, 1, 1}, {T::release, 1, 1}}},
      {"move", 5, {move}},
      {"down", 3, {{T::press, 1, 1}}},
      {"up", 3, {{T::release, 1, 1}}},
      {"right", 2, {move, {T::press, 3, 1}, {T::release, 3, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + std::to_string(c.count));
    EXPECT_EQ(pointerEvents(c.kind, c.count), c.events);
  }
  // One move, then a press and a release for each click. The cap on clicks keeps a huge count from
  // asking for an endless list.
  EXPECT_EQ(pointerEvents("click", std::numeric_limits<std::int64_t>::max()).size(),
            static_cast<std::size_t>(1 + 2 * kMaxClicks));
}

// An absent step count means 1 and an absent interval means 16. The distance belongs to each step
// and is not shared out among them: dy 100 at zoom 1.5 with 5 steps gives 150 pixels five times.
TEST(InputPlan, ScrollStepsAreSafeToSend) {
  struct Case {
    const char* name;
    double dy, zoom;
    std::optional<std::int64_t> steps;
    std::optional<double> interval;
    std::int32_t pixels;
    std::int64_t n;
    double intervalMs;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The clamp must come before the conversion to a 32-bit integer, since converting a double that
  // is out of range is undefined in C++. For example, -1e12 at zoom 2 is -2e12 and becomes the
  // smallest int32. NaN has no order to clamp by, so it needs its own answer, 0.
  const std::vector<Case> cases = {
      {"defaults", 100, 1, {}, {}, 100, 1, 16},
      {"zoom", 100, 1.5, 5, 20, 150, 5, 20},
      {"half away from zero", 2.5, 1, 1, 0, 3, 1, 0},
      {"negative half", -2.5, 1, 1, 0, -3, 1, 0},
      {"steps 0 scrolls once", 10, 1, 0, 16, 10, 1, 16},
      {"negative steps", 10, 1, -4, 16, 10, 1, 16},
      {"negative interval counts as 0", 10, 1, 2, -50, 10, 2, 0},
      {"huge dy is clamped", 1e300, 1, 1, 16, std::numeric_limits<std::int32_t>::max(), 1, 16},
      {"huge negative dy", -1e12, 2, 1, 16, std::numeric_limits<std::int32_t>::min(), 1, 16},
      {"infinite dy", inf, 1, 1, inf, std::numeric_limits<std::int32_t>::max(), 1, 0},
      {"NaN", std::nan(""), 1, 1, std::nan(""), 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScrollPlan plan = scrollPlan(c.dy, c.zoom, c.steps, c.interval);
    EXPECT_EQ(plan.pixelsPerStep, c.pixels);
    EXPECT_EQ(plan.steps, c.n);
    EXPECT_EQ(plan.intervalMs, c.intervalMs);
  }
}

}  // namespace
}  // namespace qm::desktop::input

/*
 * Runs tables of paths through validate_rel_path, which gives back either the cleaned path as a
 * string or a RelPathRefused with one of two exact messages.
 */
#include "remote/rel_path.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::remote {
namespace {

constexpr const char* kUnsafe = "rel_path must be a safe relative path without '.' or '..'";
constexpr const char* kRequired = "rel_path is required";

TEST(ValidateRelPath, AcceptsAndCleans) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"team/api", "team/api"},       {" team/api/ ", "team/api"}, {"a/b///", "a/b"},
      {"\u3000a\u00a0", "a"},  // Unicode white space, not only ASCII
      {"a.b/..c/d..", "a.b/..c/d.."}, {"it's here", "it's here"},  {"a b/c", "a b/c"},
  };
  for (const auto& c : cases) {
    const auto got = validate_rel_path(c.in);
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.in;
    EXPECT_EQ(std::get<std::string>(got), c.out) << c.in;
  }
}

// Trailing slashes go before the leading slash is judged: "///" ends up empty and counts as
// missing, while "/a" still starts with a slash and is unsafe.
TEST(ValidateRelPath, Refuses) {
  const struct {
    // A std::string can hold a NUL: the last row gives the length 3, because a plain literal would
    // end at "a".
    std::string in;
    const char* message;
  } cases[] = {
      {"", kRequired},    {"  ", kRequired},
      {"///", kRequired}, {"/a", kUnsafe},
      {"a//b", kUnsafe},  {"./a", kUnsafe},
      {"a/./b", kUnsafe}, {"a/../b", kUnsafe},
      {"..", kUnsafe},    {"a/..", kUnsafe},
      {"a\\b", kUnsafe},  {"a\nb", kUnsafe},
      {"a\rb", kUnsafe},  {std::string("a\0b", 3), kUnsafe},
  };
  for (const auto& c : cases) {
    const auto got = validate_rel_path(c.in);
    ASSERT_TRUE(std::holds_alternative<RelPathRefused>(got)) << c.in;
    EXPECT_EQ(std::get<RelPathRefused>(got).message, c.message) << c.in;
  }
}

}  // namespace
}  // namespace qm::remote

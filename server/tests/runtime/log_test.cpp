#include "runtime/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace qm::logging {
namespace {

TEST(LogFormat, LineHasTimeLevelPaddedToFiveMessageAndFields) {
  const std::string time = "2024-12-15T05:22:01.123456Z";
  struct Case {
    Level level;
    std::string line;
  };
  const Case cases[] = {
      {Level::Trace, time + " TRACE m"}, {Level::Debug, time + " DEBUG m"},
      {Level::Info, time + "  INFO m"},  {Level::Warn, time + "  WARN m"},
      {Level::Error, time + " ERROR m"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_line(c.level, "m", {}, time), c.line);

  EXPECT_EQ(format_line(Level::Info, "starting Quillmere 2.0.0",
                        {{"runtime", "native"}, {"code_root", "/Users/a/Code"}}, time),
            time + "  INFO starting Quillmere 2.0.0 runtime=native code_root=/Users/a/Code");
}

TEST(LogFormat, ControlCharactersAreEscaped) {
  const std::string t = "T";
  EXPECT_EQ(format_line(Level::Warn, "a\nb", {{"path", "x\r\ny\t\x1b[31m\x7f"}}, t),
            "T  WARN a\\nb path=x\\r\\ny\\t\\x1b[31m\\x7f");
  // UTF-8 passes unchanged.
  EXPECT_EQ(format_line(Level::Info, "code root \xC3\xA9 \xE2\x80\x94 x", {}, t),
            "T  INFO code root \xC3\xA9 \xE2\x80\x94 x");
}

TEST(LogFilter, ParsesDirectivesAndRejectsBadOnes) {
  struct Case {
    std::string text;
    bool parses;
  };
  const Case cases[] = {
      {"veld_mark=warn", true},
      {"info", true},
      {"veld_mark::db=debug,tower_http=off", true},
      {" veld_mark = WARN ", false},  // a space inside the target is not a target
      {"veld_mark=warn, info", true},
      {"veld_mark", true},
      {"veld_mark=3", true},
      {"veld_mark=loud", false},
      {"bad[[", false},
      {"a=b=c", false},
      {"=info", false},
      {"veld_mark=warn,???", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_filter(c.text).has_value(), c.parses) << c.text;
}

TEST(LogFilter, MostSpecificDirectiveDecides) {
  const Filter def = default_filter();
  EXPECT_TRUE(def.enabled(Level::Info, "veld_mark"));
  EXPECT_TRUE(def.enabled(Level::Info, "veld_mark::db"));
  EXPECT_FALSE(def.enabled(Level::Debug, "veld_mark"));
  EXPECT_FALSE(def.enabled(Level::Info, "tower_http"));
  EXPECT_TRUE(def.enabled(Level::Warn, "tower_http::trace"));
  EXPECT_FALSE(def.enabled(Level::Error, "hyper"));        // every other target is off
  EXPECT_FALSE(def.enabled(Level::Error, "veld_marker"));  // whole path segments only

  const Filter warn_only = *parse_filter("veld_mark=warn");
  EXPECT_FALSE(warn_only.enabled(Level::Info, "veld_mark"));
  EXPECT_TRUE(warn_only.enabled(Level::Warn, "veld_mark"));

  const Filter mixed = *parse_filter("warn,veld_mark::db=debug,veld_mark=off");
  EXPECT_TRUE(mixed.enabled(Level::Debug, "veld_mark::db"));
  EXPECT_FALSE(mixed.enabled(Level::Error, "veld_mark"));
  EXPECT_FALSE(mixed.enabled(Level::Error, "veld_mark::error"));
  EXPECT_TRUE(mixed.enabled(Level::Warn, "other"));
  EXPECT_FALSE(mixed.enabled(Level::Info, "other"));

  const Filter bare_target = *parse_filter("veld_mark");
  EXPECT_TRUE(bare_target.enabled(Level::Trace, "veld_mark::db"));
}

TEST(LogFilter, InitFallsBackToTheDefaultSilently) {
  // Before init nothing is enabled.
  for (const std::optional<std::string>& text :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("  "), std::optional<std::string>("bad[["),
        std::optional<std::string>("veld_mark=warn,x=y")}) {
    init(std::optional<std::string>("veld_mark=trace"));  // something else first
    init(text);
    EXPECT_TRUE(enabled(Level::Info, "veld_mark")) << text.value_or("<unset>");
    EXPECT_FALSE(enabled(Level::Debug, "veld_mark")) << text.value_or("<unset>");
  }
  init(std::optional<std::string>("veld_mark=warn"));
  EXPECT_FALSE(enabled(Level::Info, "veld_mark"));
  EXPECT_TRUE(enabled(Level::Warn, "veld_mark::db"));
  init(std::nullopt);
}

}  // namespace
}  // namespace qm::logging

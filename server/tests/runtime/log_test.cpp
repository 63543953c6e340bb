#include "runtime/log.h"

#include <gtest/gtest.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/wait.h"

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
      {"veld_mark::db=debug,veld_mark::http=off", true},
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
  // The HTTP layer, and everything below it, speaks from WARN up.
  EXPECT_EQ(kHttpTarget, "veld_mark::http");
  EXPECT_FALSE(def.enabled(Level::Info, "veld_mark::http"));
  EXPECT_TRUE(def.enabled(Level::Warn, "veld_mark::http"));
  EXPECT_FALSE(def.enabled(Level::Info, "veld_mark::http::conn"));
  EXPECT_TRUE(def.enabled(Level::Error, "veld_mark::http::conn"));
  EXPECT_TRUE(def.enabled(Level::Info, "veld_mark::httpd"));  // a sibling, not below it
  EXPECT_FALSE(def.enabled(Level::Error, "other_lib"));       // every other target is off
  EXPECT_FALSE(def.enabled(Level::Error, "veld_marker"));     // whole path segments only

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

// Standard output sent to a file and fully buffered, as it is when the server
// writes into a pipe or a file (a terminal would be line-buffered by stdio).
// What the file holds is what has been written out so far.
class BufferedStdout {
 public:
  BufferedStdout() : file_(dir_ / "out.txt"), was_line_buffered_(__flbf(stdout) != 0) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    std::FILE* f = std::fopen(file_.c_str(), "w");
    ::dup2(::fileno(f), STDOUT_FILENO);
    std::fclose(f);
    std::setvbuf(stdout, buffer_, _IOFBF, sizeof buffer_);
  }
  ~BufferedStdout() {
    std::fflush(stdout);
    std::setvbuf(stdout, nullptr, was_line_buffered_ ? _IOLBF : _IOFBF, BUFSIZ);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  std::string written() const { return testing::read_file(file_); }

 private:
  testing::TempDir dir_;
  std::filesystem::path file_;
  bool was_line_buffered_;
  int saved_ = -1;
  char buffer_[1 << 16];
};

std::size_t lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Failures are reported after standard output is back, so collect first.
TEST(LogOutput, InfoLinesWaitInTheBufferWarningsAndFlushWriteThemOut) {
  set_flush_interval(std::chrono::milliseconds(0));
  std::vector<std::string> seen;
  {
    BufferedStdout out;
    init(std::nullopt);
    info("veld_mark", "first");
    debug("veld_mark", "filtered out");
    seen.push_back(out.written());
    warn("veld_mark", "second", {{"error", "disk full"}});
    seen.push_back(out.written());
    info("veld_mark", "third");
    seen.push_back(out.written());
    flush();
    seen.push_back(out.written());
  }
  set_flush_interval(kDefaultFlushInterval);
  EXPECT_EQ(seen[0], "") << "an INFO line was written out at once";
  const std::regex two(
      "^\\S+Z  INFO first\n"
      "\\S+Z  WARN second error=disk full\n$");
  EXPECT_TRUE(std::regex_match(seen[1], two)) << seen[1];
  EXPECT_EQ(seen[2], seen[1]);
  EXPECT_EQ(lines(seen[3]), 3u) << seen[3];
  EXPECT_NE(seen[3].find("  INFO third\n"), std::string::npos) << seen[3];
}

TEST(LogOutput, TheBackgroundFlushWritesOutAQuietLoggersLines) {
  set_flush_interval(std::chrono::milliseconds(0));
  std::string before, after;
  {
    BufferedStdout out;
    init(std::nullopt);
    info("veld_mark", "quiet");
    before = out.written();
    set_flush_interval(std::chrono::milliseconds(10));
    qm::testing::eventually([&] { return !out.written().empty(); });
    after = out.written();
  }
  set_flush_interval(kDefaultFlushInterval);
  EXPECT_EQ(before, "");
  EXPECT_NE(after.find("  INFO quiet\n"), std::string::npos) << after;
}

}  // namespace
}  // namespace qm::logging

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
// What the file holds is what has been written out so far. `appended`: opened
// for appending, as the app opens server.log for the server, and standard
// error sent to the same file.
class BufferedStdout {
 public:
  explicit BufferedStdout(bool appended = false)
      : file_(dir_ / "out.txt"), was_line_buffered_(__flbf(stdout) != 0) {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_ = ::dup(STDOUT_FILENO);
    saved_err_ = ::dup(STDERR_FILENO);
    std::FILE* f = std::fopen(file_.c_str(), appended ? "a" : "w");
    ::dup2(::fileno(f), STDOUT_FILENO);
    if (appended) ::dup2(::fileno(f), STDERR_FILENO);
    std::fclose(f);
    std::setvbuf(stdout, buffer_, _IOFBF, sizeof buffer_);
  }
  ~BufferedStdout() {
    std::fflush(stdout);
    std::setvbuf(stdout, nullptr, was_line_buffered_ ? _IOLBF : _IOFBF, BUFSIZ);
    ::dup2(saved_, STDOUT_FILENO);
    ::dup2(saved_err_, STDERR_FILENO);
    ::close(saved_);
    ::close(saved_err_);
  }
  std::string written() const { return testing::read_file(file_); }
  const std::filesystem::path& file() const { return file_; }

 private:
  testing::TempDir dir_;
  std::filesystem::path file_;
  bool was_line_buffered_;
  int saved_ = -1;
  int saved_err_ = -1;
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

// A clock for the repeat windows that moves only when the test moves it.
struct RepeatClock {
  RepeatClock() {
    set_repeat_clock([this] { return now; });
  }
  ~RepeatClock() { set_repeat_clock(nullptr); }
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
};

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One warning repeated a thousand times (a client's mistake on every request)
// costs the first few lines and, once the window has passed, one line with the
// number left out; other lines, and INFO lines, are not held back.
TEST(LogRepeats, RepeatedWarningsAreCountedAndSummarised) {
  set_flush_interval(std::chrono::milliseconds(0));
  std::string within, summarised, after;
  {
    BufferedStdout out;
    RepeatClock clock;
    init(std::nullopt);
    for (int i = 0; i < 1000; ++i) {
      warn("veld_mark::git::exec", "refused", {{"argument", "-A" + std::to_string(i)}});
      if (i % 100 == 0) info("veld_mark", "progress");
      if (i == 500) warn("veld_mark", "another");
      if (i == 500) clock.now += kRepeatWindow - std::chrono::seconds(1);
    }
    flush();
    within = out.written();
    clock.now += std::chrono::seconds(1);
    flush();  // the window has passed: its summary
    summarised = out.written();
    warn("veld_mark::git::exec", "refused", {{"argument", "-B"}});
    flush();
    after = out.written();
  }
  set_flush_interval(kDefaultFlushInterval);
  EXPECT_EQ(occurrences(within, "WARN refused "), kRepeatBurst) << within;
  EXPECT_EQ(occurrences(within, "argument=-A4\n"), 1u) << within;
  EXPECT_EQ(occurrences(within, "argument=-A5\n"), 0u) << within;
  EXPECT_EQ(occurrences(within, "  INFO progress\n"), 10u);
  EXPECT_EQ(occurrences(within, "  WARN another\n"), 1u);
  EXPECT_EQ(occurrences(within, "left_out="), 0u) << "summarised before the window passed";
  const std::string tail = summarised.substr(within.size());
  EXPECT_EQ(occurrences(tail, "\n"), 1u) << tail;
  EXPECT_NE(
      tail.find("  WARN refused left_out=" + std::to_string(1000 - kRepeatBurst) + " within=60s\n"),
      std::string::npos)
      << tail;
  EXPECT_NE(after.substr(summarised.size()).find("WARN refused argument=-B\n"), std::string::npos)
      << "a new window writes again";
}

TEST(LogRepeats, ClientValuesAreCutToAPrefixAtACharacterStart) {
  EXPECT_EQ(client_value("-main"), "-main");
  EXPECT_EQ(client_value(std::string(kClientValuePrefix, 'a')),
            std::string(kClientValuePrefix, 'a'));
  EXPECT_EQ(client_value(std::string(kClientValuePrefix + 1, 'a')),
            std::string(kClientValuePrefix, 'a') + "\u2026 (65 bytes)");
  // A two-byte character across the cut is left out whole.
  const std::string accented = std::string(kClientValuePrefix - 1, 'a') + "\xC3\xA9" + "zz";
  EXPECT_EQ(client_value(accented), std::string(kClientValuePrefix - 1, 'a') + "\u2026 (67 bytes)");
}

// A log file the server appends to (the app's server.log) is rotated by size
// while the server runs: the older generation gets ".1", writing goes on in a
// new file of the name (standard error too), and no line is lost or split. A
// file written otherwise is never moved.
TEST(LogRotation, AnAppendedLogFileIsRotatedBySizeWhileRunning) {
  set_flush_interval(std::chrono::milliseconds(0));
  constexpr int kLines = 650;
  const std::string line_text(100, 'x');
  std::string current, older, plain;
  bool older_existed_for_plain = true;
  std::filesystem::perms mode{};
  {
    BufferedStdout out(true);
    std::filesystem::permissions(
        out.file(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    init(std::nullopt);
    rotate_stdout_above(4096);
    // About 90 KB: one look at the size after 64 KiB, so one rotation.
    for (int i = 0; i < kLines; ++i) info("veld_mark", line_text, {{"n", std::to_string(i)}});
    flush();
    std::fputs("from standard error\n", stderr);
    std::fflush(stderr);
    rotate_stdout_above(0);
    current = out.written();
    older = testing::read_file(out.file().string() + ".1");
    mode = std::filesystem::status(out.file()).permissions();
  }
  {
    BufferedStdout out;
    init(std::nullopt);
    rotate_stdout_above(1);
    for (int i = 0; i < 1000; ++i) info("veld_mark", line_text);
    flush();
    rotate_stdout_above(0);
    plain = out.written();
    older_existed_for_plain = std::filesystem::exists(out.file().string() + ".1");
  }
  init(std::nullopt);
  set_flush_interval(kDefaultFlushInterval);

  EXPECT_GT(older.size(), 4096u);
  EXPECT_LT(older.size(), 4096u + (64u << 10) + 1024u) << "rotated long after its size";
  const std::string first_line = current.substr(0, current.find('\n') + 1);
  EXPECT_NE(first_line.find("  INFO the log grew past its size; earlier lines are in out.txt.1\n"),
            std::string::npos)
      << first_line;
  EXPECT_NE(current.find("from standard error\n"), std::string::npos) << "stderr was left behind";
  EXPECT_EQ(mode, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string both = older + current;
  for (int i = 0; i < kLines; ++i) {
    ASSERT_EQ(occurrences(both, " " + line_text + " n=" + std::to_string(i) + "\n"), 1u) << i;
  }
  EXPECT_EQ(occurrences(both, "\n"), kLines + 2u);
  EXPECT_FALSE(older_existed_for_plain) << "a file not opened for appending was moved";
  EXPECT_EQ(occurrences(plain, "\n"), 1000u);
}

}  // namespace
}  // namespace qm::logging

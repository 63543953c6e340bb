// The page log over real files in a temporary folder, its clock the virtual one.
#include "core/bridge/page_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "tests/core/support/support.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using nlohmann::json;

// Checks how a page's JSON message becomes a log record, and how records reach a real file that is
// rotated by size. The record and time tests call PageLog's static functions directly, while the
// append tests use a fixture with a temporary folder and a wall clock pinned to this moment, so
// whole files can be compared byte for byte. The 750 ms here are missing from kStamp, so every
// stamped expectation also checks that the fraction is dropped.
const WallTime kPinned = sys_days{2025y / January / 31} + 9h + 15min + 2s + 750ms;
constexpr std::string_view kStamp = "2025-01-31T09:15:02Z";

// Joins without a separator, so the expected texts bring their own leading space.
std::string stamped(std::string_view rest) { return std::string(kStamp) + std::string(rest); }

// Members are built in order, each from those above it: the folder, the path in it, the executor,
// then the log. The logs folder is only named, not created, so a test starts without it.
struct LogFixture {
  qm::testing::TempDir dir;
  fs::path logs = dir / "logs";
  std::shared_ptr<ManualExecutor> executor = ManualExecutor::create();
  PageLog log{logs, executor};
  LogFixture() { executor->pinWallClock(kPinned); }
};

// A file of exactly `size` bytes, ending in a line feed.
void writeSized(const fs::path& file, std::uintmax_t size) {
  fs::create_directories(file.parent_path());
  // Size must be at least 1, because back() on an empty string is undefined.
  std::string body(size, 'x');
  body.back() = '\n';
  qm::testing::write_file(file, body);
  // A fatal assertion is possible in this helper only because it returns void.
  ASSERT_EQ(fs::file_size(file), size);
}

TEST(PageLogRecord, WritesTheFourFieldsInTheirOrderAndNothingElse) {
  // The json type keeps its keys sorted, which would put stack before url. The record expects url
  // first, so the writer must ask for the fields in its own order, not walk the object.
  const json bridged = {{"type", "pageError"},
                        {"stack", "at f (app.js:1:2)\nat g (app.js:3:4)"},
                        {"url", "http://localhost:8788/r/x"},
                        {"message", "boom"},
                        {"kind", "error"},
                        {"line", 12},
                        {"extra", "never written"}};
  // The first field follows the stamp on its line, each later field starts a line with two spaces,
  // and continuation lines get four. Empty and non-string values are skipped, and with no field
  // left the record is still written as the stamp, a space and a line feed.
  const struct {
    const char* name;
    json message;
    std::string record;
  } cases[] = {
      {"the bridge's five lines", bridged,
       stamped(" kind: error\n"
               "  message: boom\n"
               "  url: http://localhost:8788/r/x\n"
               "  stack: at f (app.js:1:2)\n"
               "    at g (app.js:3:4)\n")},
      {"none of the four keys", {{"type", "pageError"}, {"column", 3}}, stamped(" \n")},
      {"only empty texts",
       {{"kind", ""}, {"message", ""}, {"url", ""}, {"stack", ""}},
       stamped(" \n")},
      {"a number message beside a text kind",
       {{"kind", "error"}, {"message", 42}},
       stamped(" kind: error\n")},
      {"values of other types",
       {{"kind", nullptr}, {"message", {1, 2}}, {"url", {{"a", "b"}}}, {"stack", true}},
       stamped(" \n")},
      {"a three-line value",
       {{"message", "one\ntwo\nthree"}},
       stamped(" message: one\n    two\n    three\n")},
      {"a value ending in a line feed",
       {{"stack", "a\n"}, {"url", "u"}},
       stamped(" url: u\n  stack: a\n    \n")},
      {"not an object", json::array({"kind", "error"}), stamped(" \n")},
      {"a text", json("error"), stamped(" \n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PageLog::record(c.message, kPinned), c.record);
  }
  const std::string five = PageLog::record(bridged, kPinned);
  EXPECT_EQ(five.find("type"), std::string::npos);
  EXPECT_EQ(five.find("never written"), std::string::npos);
  // 12 is the value of the "line" key; neither the stamp nor the stack text contains these digits,
  // so a hit could only come from that key.
  EXPECT_EQ(five.find("12"), std::string::npos);
}

TEST(PageLogRecord, TheTimeIsUtcWholeSecondsFromIntegerFields) {
  const struct {
    WallTime time;
    const char* text;
  } cases[] = {
      {WallTime{}, "1970-01-01T00:00:00Z"},
      {kPinned, "2025-01-31T09:15:02Z"},
      {sys_days{2024y / February / 29} + 23h + 59min + 59s + 999ms, "2024-02-29T23:59:59Z"},
      {sys_days{2000y / December / 31} + 1s, "2000-12-31T00:00:01Z"},
      {sys_days{1969y / December / 31} + 23h + 59min + 59s + 500ms, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(PageLog::isoTime(c.time), c.text);
}

TEST(PageLogRecord, FieldsAreCutInUtf16UnitsNeverInsideACharacter) {
  const std::string grin = "\xF0\x9F\x98\x80";  // two UTF-16 units
  const std::string eacute = "\xC3\xA9";        // one unit, two bytes
  const std::string a1999(1999, 'a');
  // Kind, message and url keep 2000 units, stack 4000. A pair counts two: after 1999 letters it
  // would end at 2001 and is dropped whole, after 1998 it ends at 2000 and stays, and the "z"
  // behind it goes. Each byte that is not UTF-8 gets its own U+FFFD, so C0 AF gives two and ED A0
  // 80 three.
  const struct {
    const char* name;
    const char* key;
    std::string value;
    std::string written;
  } cases[] = {
      {"message at its limit", "message", std::string(2000, 'm'), std::string(2000, 'm')},
      {"message one over", "message", std::string(2001, 'm'), std::string(2000, 'm')},
      {"kind one over", "kind", std::string(2001, 'k'), std::string(2000, 'k')},
      {"url one over", "url", std::string(2001, 'u'), std::string(2000, 'u')},
      {"stack keeps 4000", "stack", std::string(4001, 's'), std::string(4000, 's')},
      {"a pair that would end past the limit is dropped whole", "message", a1999 + grin, a1999},
      {"a pair that ends on the limit is kept", "message", a1999.substr(1) + grin + "z",
       a1999.substr(1) + grin},
      {"two-byte characters count one unit", "kind",
       [&] {
         // 2001 characters are 4002 bytes; counted in units they are cut to 2000 characters, which
         // is 4000 bytes.
         std::string s;
         for (int i = 0; i < 2001; ++i) s += eacute;
         return s;
       }(),
       [&] {
         std::string s;
         for (int i = 0; i < 2000; ++i) s += eacute;
         return s;
       }()},
      {"bytes that are not UTF-8 become U+FFFD", "url",
       "a\xFF"
       "b\xC0\xAF"
       "c\xED\xA0\x80",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD"
       "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PageLog::record(json{{c.key, c.value}}, kPinned),
              stamped(" " + std::string(c.key) + ": " + c.written + "\n"));
  }
  // The cut comes before the continuation lines are indented.
  std::string lines;
  // The 2000 line feeds use up the whole limit, so "tail" is cut. Each then grows to five bytes
  // with its indent: 20 for the stamp, 10 for " message: ", 10000, and 1 for the last line feed
  // make 10031.
  for (int i = 0; i < 2000; ++i) lines += '\n';
  const auto record = PageLog::record(json{{"message", lines + "tail"}}, kPinned);
  EXPECT_EQ(record.find("tail"), std::string::npos);
  EXPECT_EQ(record.size(), kStamp.size() + std::string(" message: ").size() + 2000 * 5 + 1);
}

TEST(PageLogAppend, TakesTheTimeFromTheExecutorsClockWhateverTheTimeZone) {
  const char* oldTz = std::getenv("TZ");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv.
  const std::optional<std::string> saved = oldTz ? std::optional<std::string>(oldTz) : std::nullopt;
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  // The zone is in force: local time is five and a half hours ahead.
  const std::time_t pinned = system_clock::to_time_t(kPinned);
  std::tm local{};
  ::localtime_r(&pinned, &local);
  // 09:15 UTC plus 5:30 is 14:45. Without the zone's data local time could equal UTC, and the test
  // would prove nothing.
  EXPECT_EQ(local.tm_hour * 60 + local.tm_min, 14 * 60 + 45) << "Asia/Kolkata is not installed";
  LogFixture f;
  f.log.append(json{{"kind", "error"}});
  // Advancing the executor also moves the pinned wall clock: 09:15:02 plus 61 s is 09:16:03.
  f.executor->advance(61s);
  f.log.append(json{{"kind", "rejection"}});
  // The zone belongs to the whole process, so it is put back, or unset if it was not set, before
  // later tests run.
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_EQ(qm::testing::read_file(f.log.file()),
            "2025-01-31T09:15:02Z kind: error\n2025-01-31T09:16:03Z kind: rejection\n");
}

TEST(PageLogAppend, AFileOfExactlyTheLimitIsAppendedToAndOneByteMoreRotates) {
  LogFixture f;
  const std::string record = stamped(" message: late\n");
  const json message = {{"message", "late"}};

  // The size is checked before the write, so a file exactly at the limit still takes the record
  // and ends up above it.
  writeSized(f.log.file(), PageLog::kRotateAbove);
  f.log.append(message);
  EXPECT_EQ(fs::file_size(f.log.file()), PageLog::kRotateAbove + record.size());
  EXPECT_FALSE(fs::exists(f.log.olderFile()));

  // One byte above the limit, the file moves to the older name, replacing the generation there,
  // and the record starts a new file. Only two generations ever remain.
  writeSized(f.log.file(), PageLog::kRotateAbove + 1);
  qm::testing::write_file(f.log.olderFile(), "the generation before\n");
  f.log.append(message);
  EXPECT_EQ(qm::testing::read_file(f.log.file()), record) << "only the new record";
  EXPECT_EQ(fs::file_size(f.log.olderFile()), PageLog::kRotateAbove + 1);
  EXPECT_EQ(qm::testing::read_file(f.log.olderFile()).substr(0, 3), "xxx") << "replaced";
  EXPECT_EQ(testing::listNames(f.logs), (std::vector<std::string>{"page.log", "page.log.1"}));
}

TEST(PageLogAppend, AFolderNamedLikeTheOlderGenerationIsKeptAndTheRecordAppended) {
  LogFixture f;
  // A file cannot be renamed over a folder, so rotation fails here. The record must still be
  // appended to the oversized file, and the folder's content must survive.
  writeSized(f.log.file(), PageLog::kRotateAbove + 1);
  fs::create_directories(f.log.olderFile());
  qm::testing::write_file(f.log.olderFile() / "keep.txt", "mine");
  f.log.append(json{{"kind", "error"}});
  const std::string record = stamped(" kind: error\n");
  const std::string body = qm::testing::read_file(f.log.file());
  EXPECT_EQ(body.size(), PageLog::kRotateAbove + 1 + record.size());
  EXPECT_TRUE(body.ends_with(record));
  EXPECT_EQ(qm::testing::read_file(f.log.olderFile() / "keep.txt"), "mine");
}

TEST(PageLogAppend, AMissingLogsFolderIsMadeAndAFileInItsPlaceLosesTheRecordQuietly) {
  {
    LogFixture f;
    // None of the three nested folders exists yet; append() has to create them all.
    PageLog deep(f.dir / "a/b/logs", f.executor);
    deep.append(json{{"url", "http://localhost:1/"}});
    EXPECT_TRUE(fs::is_directory(f.dir / "a/b/logs"));
    EXPECT_EQ(qm::testing::read_file(deep.file()), stamped(" url: http://localhost:1/\n"));
  }
  {
    LogFixture f;
    qm::testing::write_file(f.logs, "a file, not a folder");
    // The count is taken before the failing append, so a descriptor left open on the error path
    // would show as a difference.
    const auto before = testing::openDescriptors();
    f.log.append(json{{"kind", "error"}});
    EXPECT_EQ(qm::testing::read_file(f.logs), "a file, not a folder");
    EXPECT_EQ(testing::openDescriptors(), before);
  }
}

TEST(PageLogAppend, KeepsNoDescriptorBetweenRecords) {
  LogFixture f;
  f.log.append(json{{"kind", "first"}});  // the folder exists from here on
  const auto before = testing::openDescriptors();
  for (int i = 0; i < 20; ++i) f.log.append(json{{"kind", "again"}});
  EXPECT_EQ(testing::openDescriptors(), before);
  std::ifstream in(f.log.file());
  int lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  // One record from before the count and 20 from the loop, one line each.
  EXPECT_EQ(lines, 21);
}

}  // namespace
}  // namespace qm::desktop

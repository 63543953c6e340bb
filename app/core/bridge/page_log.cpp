/*
 * Turns one JSON message into a text record and adds it to the end of the log file. append() takes
 * the time from the clock and has record() build the whole text before it touches the disk; then
 * it makes the folder, rotates the file and only after that opens it, so the record lands in the
 * new file when a rotation took place. record() gets its prefix from isoTime() and each shortened
 * value from capUtf16(), which checks the text with sequenceLength().
 */
#include "core/bridge/page_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/files/file_ops.h"
#include "core/files/log_rotation.h"

namespace qm::desktop {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// `units` counts UTF-16 code units, not bytes: 2000 units of three-byte characters take 6000 bytes
// in the file.
struct Field {
  const char* key;
  std::size_t units;
};
constexpr std::array<Field, 4> kFields{
    {{"kind", 2000}, {"message", 2000}, {"url", 2000}, {"stack", 4000}}};

// The length of the well-formed UTF-8 sequence at the start of `s` (shortest
// form, no surrogates, at most U+10FFFF), or 0 when it is not one.
std::size_t sequenceLength(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // Byte 0 is read without a size check, so `s` must not be empty; capUtf16() calls this only
  // while text remains.
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  // C0 and C1 could begin only overlong forms, so the range starts at C2.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // a surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

void appendDigits(std::string& out, long long value, std::size_t width) {
  std::array<char, 24> digits{};
  std::size_t n = 0;
  const bool negative = value < 0;
  // The sign is removed in unsigned arithmetic because negating the lowest long long as a signed
  // value would overflow.
  unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value)
                                  : static_cast<unsigned long long>(value);
  // Digits are collected last first, and zero still yields one. Value 5 with width 2 stores "5",
  // gets one "0" of padding and reads "05".
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (negative) out.push_back('-');
  for (std::size_t i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

}  // namespace

// file_ is built from logs_ and older_ from file_, so the members must stay declared in that
// order.
PageLog::PageLog(std::filesystem::path logs, std::shared_ptr<const Executor> clock)
    : logs_(std::move(logs)),
      file_(logs_ / "page.log"),
      older_(olderLog(file_)),
      clock_(std::move(clock)) {}

std::string PageLog::isoTime(WallTime time) {
  using namespace std::chrono;
  // Calendar arithmetic on integers: no locale, no time zone, no formatter.
  const auto secs = floor<seconds>(time);
  // floor rounds down for times before 1970 too, which keeps the time of day from going negative:
  // one second before the epoch is 1969-12-31T23:59:59Z.
  const auto day = floor<days>(secs);
  const year_month_day date(day);
  const hh_mm_ss tod(secs - day);
  std::string out;
  appendDigits(out, static_cast<int>(date.year()), 4);
  out.push_back('-');
  appendDigits(out, static_cast<unsigned>(date.month()), 2);
  out.push_back('-');
  appendDigits(out, static_cast<unsigned>(date.day()), 2);
  out.push_back('T');
  appendDigits(out, tod.hours().count(), 2);
  out.push_back(':');
  appendDigits(out, tod.minutes().count(), 2);
  out.push_back(':');
  appendDigits(out, tod.seconds().count(), 2);
  out.push_back('Z');
  return out;
}

std::string PageLog::capUtf16(std::string_view text, std::size_t units) {
  std::string out;
  std::size_t used = 0;
  while (!text.empty()) {
    const std::size_t len = sequenceLength(text);
    // Four UTF-8 bytes are a character outside the basic plane: two UTF-16 units.
    const std::size_t cost = len == 4 ? 2 : 1;
    // The cost is tested before it is added, so a pair is never halved: with 3 units and two
    // four-byte characters, the first uses 2, the second would make 4, and the result stops after
    // the first.
    if (used + cost > units) break;
    used += cost;
    if (len == 0) {
      out.append(kReplacement);
      // Only one byte is dropped, so reading resumes at the next one: E2 82 41 becomes two
      // replacement characters and "A".
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, len));
      text.remove_prefix(len);
    }
  }
  return out;
}

std::string PageLog::record(const nlohmann::json& message, WallTime time) {
  std::string out = isoTime(time);
  out.push_back(' ');
  bool first = true;
  for (const auto& field : kFields) {
    // A message that is not an object still leaves a record, made of the time, a space and a line
    // feed.
    if (!message.is_object()) break;
    const auto it = message.find(field.key);
    if (it == message.end() || !it->is_string()) continue;
    const auto& text = it->get_ref<const std::string&>();
    if (text.empty()) continue;
    if (!first) out.append("\n  ");
    first = false;
    out.append(field.key);
    out.append(": ");
    // The limit applies to the value alone; the indent added after each line feed is not counted.
    for (char c : capUtf16(text, field.units)) {
      out.push_back(c);
      if (c == '\n') out.append("    ");
    }
  }
  out.push_back('\n');
  return out;
}

void PageLog::append(const nlohmann::json& message) const {
  const std::string text = record(message, clock_->wallNow());
  createPrivateDirectories(logs_);
  rotateLog(file_, kRotateAbove);
  const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] const auto written = ::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace qm::desktop

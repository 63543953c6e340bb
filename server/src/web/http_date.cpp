/*
 * Converts between Unix seconds and HTTP date text, using fixed English names so that output does
 * not follow the locale. Parsing tries three layouts in turn, each with a fresh cursor over the
 * same trimmed text, so a failed attempt leaves nothing behind. The layout readers check only
 * shape; the fields must then pass a range check before they are turned into seconds.
 */
#include "web/http_date.h"

#include <array>
#include <cctype>
#include <cstdio>

#include "base/civil_date.h"

namespace qm::web {
namespace {

// Sunday must stay first: the weekday computed in format_http_date indexes this table.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the date text; every reader fails softly.
class Cursor {
 public:
  // Keeps a view, so the text must outlive the cursor.
  explicit Cursor(std::string_view text) : text_(text) {}
  bool at_end() const { return pos_ == text_.size(); }
  bool literal(std::string_view word) {
    // A mismatch, or too little text left, leaves the position alone. month() relies on this to
    // try one name after another, and asctime_date to skip an optional space. Letter case matters.
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  // Exactly `min`..`max` digits.
  std::optional<int> digits(std::size_t min, std::size_t max) {
    // Takes at most `max` digits and leaves further ones for the next literal to reject: with
    // digits(2, 2), "123" gives 12 and the ":" or space expected next fails on "3".
    std::size_t n = 0;
    int value = 0;
    while (n < max && pos_ + n < text_.size() &&
           std::isdigit(static_cast<unsigned char>(text_[pos_ + n]))) {
      value = value * 10 + (text_[pos_ + n] - '0');
      ++n;
    }
    if (n < min) return std::nullopt;
    pos_ += n;
    return value;
  }
  std::optional<unsigned> month() {
    for (unsigned i = 0; i < kMonths.size(); ++i) {
      if (literal(kMonths[i])) return i + 1;
    }
    return std::nullopt;
  }
  // A day name: three letters, or (RFC 850) the full name; its value is not checked
  // against the date, as the date alone decides.
  bool day_name(bool full) {
    std::size_t n = 0;
    while (pos_ + n < text_.size() && std::isalpha(static_cast<unsigned char>(text_[pos_ + n]))) {
      ++n;
    }
    // Six letters is the length of the shortest full names, such as "Sunday" and "Friday".
    if (full ? n < 6 : n != 3) return false;
    pos_ += n;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The month is 1 to 12 once read; the other fields are unchecked until valid() has passed them.
struct Fields {
  int year;
  unsigned month;
  int day;
  int hour;
  int minute;
  int second;
};

// Works on its own copy of the fields and returns it with the time filled in. "99:99:99" is
// accepted here and refused later by valid().
std::optional<Fields> read_time(Cursor& c, Fields f) {
  auto h = c.digits(2, 2);
  if (!h || !c.literal(":")) return std::nullopt;
  auto mi = c.digits(2, 2);
  if (!mi || !c.literal(":")) return std::nullopt;
  auto s = c.digits(2, 2);
  if (!s) return std::nullopt;
  f.hour = *h;
  f.minute = *mi;
  f.second = *s;
  return f;
}

std::optional<Fields> imf_fixdate(std::string_view text) {
  Cursor c(text);
  if (!c.day_name(false) || !c.literal(", ")) return std::nullopt;
  Fields f{};
  auto d = c.digits(2, 2);
  if (!d || !c.literal(" ")) return std::nullopt;
  auto m = c.month();
  if (!m || !c.literal(" ")) return std::nullopt;
  auto y = c.digits(4, 4);
  if (!y || !c.literal(" ")) return std::nullopt;
  f.day = *d;
  f.month = *m;
  f.year = *y;
  auto t = read_time(c, f);
  if (!t || !c.literal(" GMT") || !c.at_end()) return std::nullopt;
  return t;
}

std::optional<Fields> rfc850_date(std::string_view text) {
  Cursor c(text);
  if (!c.day_name(true) || !c.literal(", ")) return std::nullopt;
  Fields f{};
  auto d = c.digits(2, 2);
  if (!d || !c.literal("-")) return std::nullopt;
  auto m = c.month();
  if (!m || !c.literal("-")) return std::nullopt;
  // The split is fixed at 70: 69 gives 2069, 70 gives 1970 and 94 gives 1994.
  auto y = c.digits(2, 2);
  if (!y || !c.literal(" ")) return std::nullopt;
  f.day = *d;
  f.month = *m;
  // Two-digit years: the nearest century that is not too far in the future.
  f.year = *y < 70 ? 2000 + *y : 1900 + *y;
  auto t = read_time(c, f);
  if (!t || !c.literal(" GMT") || !c.at_end()) return std::nullopt;
  return t;
}

std::optional<Fields> asctime_date(std::string_view text) {
  Cursor c(text);
  if (!c.day_name(false) || !c.literal(" ")) return std::nullopt;
  Fields f{};
  auto m = c.month();
  if (!m || !c.literal(" ")) return std::nullopt;
  c.literal(" ");  // a one-digit day is padded with a space
  auto d = c.digits(1, 2);
  if (!d || !c.literal(" ")) return std::nullopt;
  f.day = *d;
  f.month = *m;
  auto t = read_time(c, f);
  if (!t || !c.literal(" ")) return std::nullopt;
  // The year comes last in this form, so it is written into the fields read_time returned, where
  // it was still zero. No zone is named; the time is read as UTC like the others.
  auto y = c.digits(4, 4);
  if (!y || !c.at_end()) return std::nullopt;
  t->year = *y;
  return t;
}

bool is_leap_year(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

bool valid(const Fields& f) {
  static constexpr std::array<int, 12> kLengths = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 29 February passes for 2000 but not for 1900. The index stays in range because month() yields
  // only 1 to 12.
  const int month_length = kLengths[f.month - 1] + (f.month == 2 && is_leap_year(f.year) ? 1 : 0);
  return f.day >= 1 && f.day <= month_length && f.hour < 24 && f.minute < 60 && f.second < 61;
}

}  // namespace

std::string format_http_date(std::int64_t unix_seconds) {
  std::int64_t days = 0;
  std::int64_t rest = 0;
  base::split_unix_seconds(unix_seconds, days, rest);
  const base::CivilDate date = base::civil_from_days(days);
  const unsigned d = date.day;
  const unsigned m = date.month;
  const std::int64_t y = date.year;
  // The added 7 keeps the index from going negative before 1970: day -1 gives (-1 + 7 + 4) % 7 =
  // 3, a Wednesday.
  const auto weekday = static_cast<std::size_t>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday

  // For 784111777 the day number is 9075 and the rest 31777, which prints as "Sun, 06 Nov 1994
  // 08:49:37 GMT".
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02d:%02d:%02d GMT", kDays[weekday], d,
                kMonths[m - 1], static_cast<long long>(y), static_cast<int>(rest / 3600),
                static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  return buf;
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // The order does not affect the result, as the day name and what follows it let a text match one
  // form at most.
  std::optional<Fields> f = imf_fixdate(text);
  if (!f) f = rfc850_date(text);
  if (!f) f = asctime_date(text);
  // Checked before the conversion, so 31 February is refused and not counted as a day in March.
  if (!f || !valid(*f)) return std::nullopt;
  // A leap second reads as the second after it.
  return base::days_from_civil(f->year, f->month, static_cast<unsigned>(f->day)) * 86400 +
         f->hour * 3600 + f->minute * 60 + f->second;
}

}  // namespace qm::web

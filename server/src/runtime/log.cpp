#include "runtime/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/whitespace.h"

namespace qm::logging {
namespace {

struct State {
  std::mutex mu;
  Filter filter = default_filter();
  std::shared_ptr<spdlog::logger> logger;
};

State& state() {
  static State* s = new State();  // never destroyed: logging may run during exit
  return *s;
}

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return " INFO";
    case Level::Warn:
      return " WARN";
    case Level::Error:
      return "ERROR";
    case Level::Off:
      break;
  }
  return "  OFF";
}

std::optional<Level> parse_level(std::string_view t) {
  std::string s(t);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s == "trace") return Level::Trace;
  if (s == "debug") return Level::Debug;
  if (s == "info") return Level::Info;
  if (s == "warn" || s == "warning") return Level::Warn;
  if (s == "error") return Level::Error;
  if (s == "off") return Level::Off;
  // The numeric forms of the usual filter syntax: 0 off, 1 error ... 5 trace.
  if (s == "0") return Level::Off;
  if (s == "1") return Level::Error;
  if (s == "2") return Level::Warn;
  if (s == "3") return Level::Info;
  if (s == "4") return Level::Debug;
  if (s == "5") return Level::Trace;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
          c == '.'))
      return false;
  }
  return true;
}

// Control characters (and DEL) become escapes so that request data can never
// start a new line or rewrite the terminal in the server log.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  for (unsigned char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

std::string time_text(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(tp);
  auto micros = duration_cast<microseconds>(tp - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(micros));
  return buf;
}

// The payload handed to spdlog already holds "LEVEL message fields"; the formatter
// adds the time and marks the level for colouring.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string t = time_text(msg.time);
    dest.append(t.data(), t.data() + t.size());
    dest.push_back(' ');
    msg.color_range_start = dest.size();
    msg.color_range_end = dest.size() + 5;
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
    case Level::Off:
      break;
  }
  return spdlog::level::off;
}

std::string body(Level level, std::string_view message, std::initializer_list<Field> fields) {
  std::string out(level_text(level));
  out += ' ';
  append_escaped(out, message);
  for (const auto& f : fields) {
    out += ' ';
    out += f.name;
    out += '=';
    append_escaped(out, f.value);
  }
  return out;
}

}  // namespace

bool Filter::enabled(Level level, std::string_view target) const {
  // The most specific matching directive decides, as with module-path filters.
  const Directive* best = nullptr;
  for (const auto& d : directives) {
    bool matches = d.target.empty() || target == d.target ||
                   (target.size() > d.target.size() && target.starts_with(d.target) &&
                    target.substr(d.target.size(), 2) == "::");
    if (matches && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  if (!best || best->level == Level::Off) return false;
  return level >= best->level;
}

Filter default_filter() {
  return Filter{{{"veld_mark", Level::Info}, {"tower_http", Level::Warn}}};
}

std::optional<Filter> parse_filter(std::string_view text) {
  Filter f;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view piece = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    // Surrounding blanks are tolerated; an empty piece contributes nothing.
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front())))
      piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back())))
      piece.remove_suffix(1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = parse_level(piece)) {
        f.directives.push_back({"", *lvl});
      } else if (valid_target(piece)) {
        f.directives.push_back({std::string(piece), Level::Trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    std::string_view target = piece.substr(0, eq);
    auto lvl = parse_level(piece.substr(eq + 1));
    if (!lvl || !valid_target(target)) return std::nullopt;
    f.directives.push_back({std::string(target), *lvl});
  }
  return f;
}

void init(const std::optional<std::string>& filter_text) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Unset, blank or unparsable: the default list, silently.
  std::optional<Filter> parsed;
  if (filter_text && !base::is_blank(*filter_text)) parsed = parse_filter(*filter_text);
  s.filter = parsed ? std::move(*parsed) : default_filter();
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(
      isatty(STDOUT_FILENO) ? spdlog::color_mode::always : spdlog::color_mode::never);
  sink->set_formatter(std::make_unique<LineFormatter>());
  auto logger = std::make_shared<spdlog::logger>("veld_mark", sink);
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  s.logger = logger;
}

void set_filter(Filter filter) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.filter = std::move(filter);
}

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.logger && s.filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  std::shared_ptr<spdlog::logger> logger;
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    if (!s.logger || !s.filter.enabled(level, target)) return;
    logger = s.logger;
  }
  std::string line = body(level, message, fields);
  logger->log(to_spdlog(level), spdlog::string_view_t(line.data(), line.size()));
}

void flush() {
  std::shared_ptr<spdlog::logger> logger;
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    logger = s.logger;
  }
  if (logger) logger->flush();
  std::fflush(stdout);
}

std::string format_line(Level level, std::string_view message, std::initializer_list<Field> fields,
                        std::string_view time) {
  std::string out(time);
  out += ' ';
  out += body(level, message, fields);
  return out;
}

}  // namespace qm::logging

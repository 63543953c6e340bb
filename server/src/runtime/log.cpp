#include "runtime/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/ascii.h"
#include "base/whitespace.h"
#include "runtime/log_rotation.h"

namespace qm::logging {
namespace {

// What a writer needs, published whole and never changed afterwards, so a line
// is filtered (and most are filtered out) without taking any lock.
struct Snapshot {
  Filter filter;
  Level lowest = Level::Off;               // no directive lets anything below through
  std::shared_ptr<spdlog::logger> logger;  // null before init
};

struct State {
  std::mutex mu;  // taken by init and set_filter only
  // Every snapshot ever published stays alive: a writer may still read an old
  // one. There is one per init or set_filter, a handful in a process.
  std::vector<std::unique_ptr<const Snapshot>> published;
  std::atomic<const Snapshot*> current{nullptr};
};

State& state() {
  static State* s = new State();  // never destroyed: logging may run during exit
  return *s;
}

// Replaces the filter, the logger or both; the caller holds `mu`.
void publish(State& s, Filter filter, std::shared_ptr<spdlog::logger> logger) {
  auto next = std::make_unique<Snapshot>();
  for (const auto& d : filter.directives) {
    if (d.level != Level::Off && d.level < next->lowest) next->lowest = d.level;
  }
  next->filter = std::move(filter);
  next->logger = std::move(logger);
  s.current.store(next.get(), std::memory_order_release);
  s.published.push_back(std::move(next));
}

const Snapshot* snapshot() { return state().current.load(std::memory_order_acquire); }

bool passes(const Snapshot* s, Level level, std::string_view target) {
  return s && s->logger && level >= s->lowest && s->filter.enabled(level, target);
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
  const std::string s = base::ascii_lowercase(t);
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
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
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

// The size past which standard output's file is rotated; 0: never.
std::atomic<std::uint64_t> rotate_above{0};
// Bytes the logger writes between two looks at the file's size.
constexpr std::uint64_t kRotationCheckBytes = 64 * 1024;

// With the stdout lock held: rotates the file when it is due and starts the
// new one with a line that says where the earlier lines are.
void rotate_locked() {
  const std::uint64_t above = rotate_above.load(std::memory_order_relaxed);
  if (above == 0) return;
  std::fflush(stdout);
  const auto older = rotate_appended_stdout(above);
  if (!older) return;
  const std::string line =
      format_line(Level::Info,
                  "the log grew past its size; earlier lines are in " + older->filename().string(),
                  {}, time_text(std::chrono::system_clock::now())) +
      "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
}

// Standard output, the level coloured on a terminal. The library's console
// sinks flush after every line, which is what a slow pipe must not cost each
// writer; this one leaves that to the logger's flush level and to flush().
class StdoutSink final : public spdlog::sinks::sink {
 public:
  explicit StdoutSink(bool colour) : colour_(colour) {}

  void log(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_.format(msg, line);
    const std::size_t start = msg.color_range_start;
    const std::size_t end = msg.color_range_end;
    // The FILE lock keeps a line's pieces together among writing threads.
    flockfile(stdout);
    if (colour_ && end > start) {
      put(std::string_view(line.data(), start));
      put(colour_code(msg.level));
      put(std::string_view(line.data() + start, end - start));
      put("\033[m");
      put(std::string_view(line.data() + end, line.size() - end));
    } else {
      put(std::string_view(line.data(), line.size()));
    }
    written_ += line.size();
    if (written_ >= kRotationCheckBytes) {
      written_ = 0;
      rotate_locked();
    }
    funlockfile(stdout);
  }
  void flush() override { std::fflush(stdout); }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  static void put(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }
  static std::string_view colour_code(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace:
        return "\033[37m";
      case spdlog::level::debug:
        return "\033[36m";
      case spdlog::level::info:
        return "\033[32m";
      case spdlog::level::warn:
        return "\033[33m\033[1m";
      case spdlog::level::err:
        return "\033[31m\033[1m";
      default:
        return "\033[1m\033[41m";
    }
  }

  LineFormatter formatter_;
  bool colour_;
  std::uint64_t written_ = 0;  // since the last look at the size; under the stdout lock
};

// Lines below WARN stay in the stdio buffer until a later line fills it; this
// thread writes out the rest, so a reader of the pipe never waits long for a
// quiet server's lines. A slow reader then stalls this thread, not every
// writer on every line.
class Flusher {
 public:
  static Flusher& instance() {
    static Flusher* f = new Flusher();  // never destroyed, like the state
    return *f;
  }
  // Returns once no background flush is under way, so none runs after a stop.
  void set_interval(std::chrono::milliseconds interval) {
    std::unique_lock lock(mu_);
    interval_ = interval;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !flushing_; });
  }

 private:
  Flusher() {
    std::thread([this] { run(); }).detach();
  }
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      const auto interval = interval_;
      if (interval.count() <= 0) {
        changed_.wait(lock, [&] { return interval_ != interval; });
        continue;
      }
      if (changed_.wait_for(lock, interval, [&] { return interval_ != interval; })) continue;
      flushing_ = true;
      lock.unlock();
      logging::flush();
      lock.lock();
      flushing_ = false;
      changed_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::chrono::milliseconds interval_ = kDefaultFlushInterval;
  bool flushing_ = false;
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

// The repeat windows of WARN and ERROR lines (log.h), by level, target and
// message. Summaries are written while `mu_` is held, so a window's count and
// its summary never cross; the sink takes only the stdout lock after it.
class Repeats {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether the line is to be written; when it is not, it is counted. The
  // summary of the key's window that has passed is written first.
  bool admit(Level level, std::string_view target, std::string_view message,
             spdlog::logger& logger) {
    std::lock_guard lock(mu_);
    const Clock::time_point now = clock_ ? clock_() : Clock::now();
    std::string key;
    key.reserve(target.size() + message.size() + 2);
    key += static_cast<char>('0' + static_cast<int>(level));
    key += target;
    key += '\0';
    key += message;
    auto it = windows_.find(key);
    if (it != windows_.end() && now - it->second.start >= kRepeatWindow) {
      summarise(it->second, logger, it->first);
      windows_.erase(it);
      it = windows_.end();
    }
    if (it == windows_.end()) {
      if (windows_.size() >= kMaxWindows) end_passed(now, logger);
      // So many different lines in one window that none repeats much: they
      // are written as they come rather than remembered.
      if (windows_.size() >= kMaxWindows) return true;
      windows_.emplace(std::move(key), Window{now, 1, 0, level});
      return true;
    }
    Window& w = it->second;
    if (w.written < kRepeatBurst) {
      ++w.written;
      return true;
    }
    ++w.left_out;
    return false;
  }

  // Writes the summaries of the windows that have passed and forgets them.
  void flush(spdlog::logger& logger) {
    std::lock_guard lock(mu_);
    if (windows_.empty()) return;
    end_passed(clock_ ? clock_() : Clock::now(), logger);
  }

  void reset() {
    std::lock_guard lock(mu_);
    windows_.clear();
  }

  void set_clock(std::function<Clock::time_point()> clock) {
    std::lock_guard lock(mu_);
    clock_ = std::move(clock);
    windows_.clear();
  }

 private:
  struct Window {
    Clock::time_point start;
    std::size_t written;
    std::uint64_t left_out;
    Level level;
  };
  static constexpr std::size_t kMaxWindows = 1024;

  void end_passed(Clock::time_point now, spdlog::logger& logger) {
    for (auto it = windows_.begin(); it != windows_.end();) {
      if (now - it->second.start < kRepeatWindow) {
        ++it;
        continue;
      }
      summarise(it->second, logger, it->first);
      it = windows_.erase(it);
    }
  }
  static void summarise(const Window& w, spdlog::logger& logger, const std::string& key) {
    if (w.left_out == 0) return;
    const std::string_view message = std::string_view(key).substr(key.find('\0') + 1);
    const std::string line = body(w.level, message,
                                  {{"left_out", std::to_string(w.left_out)},
                                   {"within", std::to_string(kRepeatWindow.count()) + "s"}});
    logger.log(to_spdlog(w.level), spdlog::string_view_t(line.data(), line.size()));
  }

  std::mutex mu_;
  std::unordered_map<std::string, Window> windows_;
  std::function<Clock::time_point()> clock_;
};

Repeats& repeats() {
  static Repeats* r = new Repeats();  // never destroyed, like the state
  return *r;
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
  return Filter{{{"veld_mark", Level::Info}, {std::string(kHttpTarget), Level::Warn}}};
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
  // Unset, blank or unparsable: the default list, silently.
  std::optional<Filter> parsed;
  if (filter_text && !base::is_blank(*filter_text)) parsed = parse_filter(*filter_text);
  auto sink = std::make_shared<StdoutSink>(isatty(STDOUT_FILENO) != 0);
  auto logger = std::make_shared<spdlog::logger>("veld_mark", sink);
  logger->set_level(spdlog::level::trace);
  // A warning or an error is written out at once: it may be the last line
  // before the process ends, and someone may be waiting for it.
  logger->flush_on(spdlog::level::warn);
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    publish(s, parsed ? std::move(*parsed) : default_filter(), std::move(logger));
  }
  repeats().reset();
  Flusher::instance();
}

void set_repeat_clock(std::function<std::chrono::steady_clock::time_point()> clock) {
  repeats().set_clock(std::move(clock));
}

std::string client_value(std::string_view text) {
  if (text.size() <= kClientValuePrefix) return std::string(text);
  std::size_t cut = kClientValuePrefix;
  // Back to the start of a character, so the prefix stays valid UTF-8.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026 (" + std::to_string(text.size()) + " bytes)";
}

void rotate_stdout_above(std::uint64_t above) {
  rotate_above.store(above, std::memory_order_relaxed);
  flockfile(stdout);
  rotate_locked();
  funlockfile(stdout);
}

void set_flush_interval(std::chrono::milliseconds interval) {
  Flusher::instance().set_interval(interval);
}

void set_filter(Filter filter) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  const Snapshot* now = s.current.load(std::memory_order_relaxed);
  publish(s, std::move(filter), now ? now->logger : nullptr);
}

bool enabled(Level level, std::string_view target) { return passes(snapshot(), level, target); }

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  const Snapshot* s = snapshot();
  if (!passes(s, level, target)) return;
  if (level >= Level::Warn && !repeats().admit(level, target, message, *s->logger)) return;
  std::string line = body(level, message, fields);
  s->logger->log(to_spdlog(level), spdlog::string_view_t(line.data(), line.size()));
}

void flush() {
  if (const Snapshot* s = snapshot(); s && s->logger) {
    repeats().flush(*s->logger);
    s->logger->flush();
  }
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

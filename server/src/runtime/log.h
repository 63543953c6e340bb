#pragma once
// Structured logging: one line per event on standard output,
//   <UTC time, 6 fractional digits>Z <LEVEL padded to 5> <message> name=value...
// Events carry a target (a module path under "veld_mark"); which targets and
// levels are written is decided by the filter set from VELDMARK_LOG.
// Safe to call from any thread once init() has run; before that nothing is written.
// Deciding whether a line is written takes no lock, so lines filtered out cost
// next to nothing. WARN and ERROR lines are written out at once; the others are
// buffered and written out by a background flush (every kDefaultFlushInterval),
// by flush(), or when the process ends (runtime::exit_process flushes; so does
// the entry on return).
// WARN and ERROR lines of one target and message are written kRepeatBurst
// times within kRepeatWindow at most; the rest are counted, and when the
// window has passed (seen at the next such line or at a flush) one more line
// with that level, target and message gives their number (`left_out`) and the
// window (`within`). A client repeating one mistake, or a condition met every
// half second, then costs a few lines a minute.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::logging {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

struct Field {
  std::string_view name;
  std::string value;
};

// A parsed filter: directives "target=level" or a bare "level" (default for all targets).
struct Filter {
  struct Directive {
    std::string target;  // empty: every target
    Level level;
  };
  std::vector<Directive> directives;
  bool enabled(Level level, std::string_view target) const;
};

// The target of the server's HTTP layer (connections, request reading, the
// listener): below "veld_mark", but quieter by default, since a busy or hostile
// client can make it talk on every request.
inline constexpr std::string_view kHttpTarget = "veld_mark::http";

// The filter used when VELDMARK_LOG is unset or unparsable: "veld_mark" at INFO,
// its HTTP layer (kHttpTarget) at WARN, everything else off.
Filter default_filter();
// Parses a directive list; nothing when any directive cannot be read.
std::optional<Filter> parse_filter(std::string_view text);

// Installs the process-wide logger. `filter_text` is VELDMARK_LOG's value when it
// is set to valid UTF-8; when it is missing, blank or any directive cannot be
// parsed, the default filter is used without a word. Colour codes are written
// exactly when standard output is a terminal (NO_COLOR has no effect).
void init(const std::optional<std::string>& filter_text);
// Installs a filter directly (tests); the logger stays as it is.
void set_filter(Filter filter);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});
void flush();

inline constexpr std::size_t kRepeatBurst = 5;
inline constexpr std::chrono::seconds kRepeatWindow{60};
// The clock of the repeat windows (tests drive their own); empty restores the
// steady clock. init() forgets the windows so far.
void set_repeat_clock(std::function<std::chrono::steady_clock::time_point()> clock);

// A value a client sent, as a log field: its first kClientValuePrefix bytes
// (cut where a character starts) and, when cut, "…" and its whole length, so
// that no request makes a line as long as itself.
inline constexpr std::size_t kClientValuePrefix = 64;
std::string client_value(std::string_view text);

// Rotation while running: when standard output is a regular file opened for
// appending (the app hands the server its server.log so) and grows past
// `above` bytes, the file is renamed "<name>.1", replacing the one before, and
// writing goes on in a new file of the old name, standard error too when it
// shares the file; its first line says where the earlier ones went. Checked at
// this call and after each 64 KiB the logger writes. 0 turns it off.
void rotate_stdout_above(std::uint64_t above);

constexpr std::chrono::milliseconds kDefaultFlushInterval{1000};
// How often buffered lines are written out in the background; zero or less
// stops the background flush (tests that look at what is still buffered).
void set_flush_interval(std::chrono::milliseconds interval);

// Formats one line without the colour codes, as it would be written (tests).
std::string format_line(Level level, std::string_view message, std::initializer_list<Field> fields,
                        std::string_view time_text);

inline void info(std::string_view target, std::string_view msg,
                 std::initializer_list<Field> f = {}) {
  write(Level::Info, target, msg, f);
}
inline void warn(std::string_view target, std::string_view msg,
                 std::initializer_list<Field> f = {}) {
  write(Level::Warn, target, msg, f);
}
inline void error(std::string_view target, std::string_view msg,
                  std::initializer_list<Field> f = {}) {
  write(Level::Error, target, msg, f);
}
inline void debug(std::string_view target, std::string_view msg,
                  std::initializer_list<Field> f = {}) {
  write(Level::Debug, target, msg, f);
}

}  // namespace qm::logging

#pragma once
// TestHooks: the one gate for the switches that end-to-end tests set through the
// environment. It answers only when the app runs on an isolated data folder,
// that is when VELDMARK_APP_DATA is present (the empty text included); an
// ordinary launch behaves as if no switch existed. Each value is read once and
// kept, so a change to the environment later in the run changes nothing.
//
// Every VELDMARK_APP_* and VELDMARK_SELF_TEST* variable is read here and nowhere
// else. Safe from any thread; trace() writes synchronously on the caller's.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/environment.h"

namespace qm::desktop {

class TestHooks {
 public:
  explicit TestHooks(EnvironmentSnapshot env);

  // The folder VELDMARK_APP_DATA names, made absolute against the working folder
  // at construction; present exactly when the data folder is isolated.
  const std::optional<std::filesystem::path>& dataRoot() const { return dataRoot_; }
  bool isolated() const { return dataRoot_.has_value(); }

  // A test switch's value, read once; nothing when absent or not isolated.
  std::optional<std::string> value(std::string_view name) const;
  // A switch read as a positive number of seconds (parseSeconds), gated as value().
  std::optional<double> seconds(std::string_view name) const;

  double startDeadline() const;                      // VELDMARK_APP_START_DEADLINE, else 90
  double healthInterval() const;                     // VELDMARK_APP_HEALTH_INTERVAL, else 10
  std::optional<std::string> restoreAnswer() const;  // VELDMARK_APP_RESTORE_ANSWER
  // <data root>/supervisor-trace.log when VELDMARK_APP_TRACE is present.
  const std::optional<std::filesystem::path>& traceFile() const;

  // Appends "<unix seconds, 3 decimals>\t<category>\t<message>\n" to the trace
  // file when it is on, a line feed in the message written as a space. Never
  // fails visibly: a line that cannot be written is dropped. Opens and closes
  // the file on every call, so no descriptor reaches a child process, and writes
  // the line with one append so concurrent writers never split it.
  void trace(std::string_view category, std::string_view message) const;

  // The number rule of the second-valued switches: the whole text a finite
  // decimal floating-point number (optional "+" or "-", digits with an optional
  // point, optional exponent), greater than zero; anything else gives nothing.
  static std::optional<double> parseSeconds(std::string_view text);

  // The line trace() writes for a time given as seconds since 1970.
  static std::string traceLine(double unixSeconds, std::string_view category,
                               std::string_view message);

 private:
  EnvironmentSnapshot env_;
  std::optional<std::filesystem::path> dataRoot_;
  mutable std::mutex mu_;
  mutable std::map<std::string, std::optional<std::string>, std::less<>> read_;
  mutable std::optional<std::optional<std::filesystem::path>> traceFile_;
};

}  // namespace qm::desktop

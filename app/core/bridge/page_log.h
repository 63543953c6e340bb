#pragma once
// PageLog: the file where errors raised inside the app's pages are kept, since
// the app has no console a person could look at. The page bridge hands it each
// "pageError" message; the problem report later reads the end of page.log.
//
// A record is the time (UTC, whole seconds, "2025-01-31T09:15:02Z"), one space,
// then "kind", "message", "url" and "stack" in that order, each only when the
// message holds a non-empty text under that key, written "key: value" and
// joined by a line feed and two spaces; a line feed inside a value continues on
// a line indented by four spaces; the record ends with a line feed. Every other
// key ("type" among them) and every value that is not a text is left out.
//
// Each field is cut before writing, whoever the caller is ("message", "kind" and
// "url" to 2,000 UTF-16 code units, "stack" to 4,000; the units of the page
// script's own cuts), never inside a character, so one record stays small even
// from a page that posts to the bridge directly. Bytes that are not UTF-8 are
// written as U+FFFD: the file is UTF-8 text.
//
// When page.log is found above 1,000,000 bytes it becomes page.log.1 (a former
// page.log.1 is removed first, only when it is a file) and a new page.log starts
// with the record. Every failure is swallowed: a record that cannot be written
// is lost and the caller never hears of it.
//
// Each append opens the file with O_APPEND | O_CLOEXEC, writes the record with
// one write and closes it: no descriptor is held between records or can reach
// a child process, and a record is never split. Main executor's thread only.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "core/runtime/executor.h"

namespace qm::desktop {

class PageLog {
 public:
  static constexpr std::uintmax_t kRotateAbove = 1'000'000;

  // Records go to `logs`/page.log; their time is `clock`'s wall time.
  PageLog(std::filesystem::path logs, std::shared_ptr<const Executor> clock);

  const std::filesystem::path& file() const { return file_; }
  // The one older generation, page.log.1.
  const std::filesystem::path& olderFile() const { return older_; }

  // Writes one record for `message` (the whole body of a page's error message).
  void append(const nlohmann::json& message) const;

  // The record append() writes for `message` at `time`.
  static std::string record(const nlohmann::json& message, WallTime time);
  // `time` as "YYYY-MM-DDTHH:MM:SSZ" in UTC, whatever the locale and time zone.
  static std::string isoTime(WallTime time);
  // The longest start of `text` that holds at most `units` UTF-16 code units and
  // ends on a character boundary, with bytes that are not UTF-8 as U+FFFD.
  static std::string capUtf16(std::string_view text, std::size_t units);

 private:
  std::filesystem::path logs_, file_, older_;
  std::shared_ptr<const Executor> clock_;
};

}  // namespace qm::desktop

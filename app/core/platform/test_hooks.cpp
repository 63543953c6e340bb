/*
 * Answers the test switches from a stored copy of the environment, with the data root settled in
 * the constructor before anything else is asked. Each lookup goes through value(), which refuses
 * outside an isolated run and keeps its first answer under the lock. The timing methods parse that
 * answer and fall back to defaults, and trace() uses it to decide whether lines are written to a
 * file under the data root.
 */
#include "core/platform/test_hooks.h"

#include "core/files/file_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <system_error>

namespace qm::desktop {
namespace fs = std::filesystem;

TestHooks::TestHooks(EnvironmentSnapshot env) : env_(std::move(env)) {
  // Read with raw(), because get() answers nothing for names with this prefix.
  if (auto data = env_.raw("VELDMARK_APP_DATA")) {
    std::error_code ec;
    fs::path root(*data);
    // A relative value is tied to the current folder now, so a later change of folder does not
    // move the root: "data" in /work becomes /work/data.
    if (root.is_relative()) root = fs::current_path(ec) / root;
    root = root.lexically_normal();
    // A trailing separator (an empty value gives one too) names the same folder.
    if (!root.has_filename() && root != root.root_path()) root = root.parent_path();
    dataRoot_ = root;
  }
}

std::optional<std::string> TestHooks::value(std::string_view name) const {
  if (!isolated()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = read_.find(name);
  // An absent variable is stored too, as an empty optional, so it is looked up once.
  if (it == read_.end()) it = read_.emplace(std::string(name), env_.raw(name)).first;
  return it->second;
}

std::optional<double> TestHooks::parseSeconds(std::string_view text) {
  // from_chars takes no leading plus, so one is removed here: "+1.5" gives 1.5, while "+-1" and
  // "++1" are refused.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  // from_chars reads no white space, no "0x" and no locale: exactly the notation wanted.
  double v = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  // The whole text must be used up, so "5s" is refused although its 5 parses.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // from_chars also accepts "inf" and "nan", which are turned away here together with zero and
  // negative numbers.
  if (!std::isfinite(v) || !(v > 0)) return std::nullopt;
  return v;
}

std::optional<double> TestHooks::seconds(std::string_view name) const {
  const auto text = value(name);
  if (!text) return std::nullopt;
  return parseSeconds(*text);
}

double TestHooks::startDeadline() const {
  // Text that does not parse counts as absent: "0" or "ten" also gives 90.
  return seconds("VELDMARK_APP_START_DEADLINE").value_or(90.0);
}

double TestHooks::healthInterval() const {
  return seconds("VELDMARK_APP_HEALTH_INTERVAL").value_or(10.0);
}

std::optional<std::string> TestHooks::restoreAnswer() const {
  return value("VELDMARK_APP_RESTORE_ANSWER");
}

const std::optional<fs::path>& TestHooks::traceFile() const {
  // Asked before locking, since value() takes mu_ itself.
  const bool on = value("VELDMARK_APP_TRACE").has_value();
  std::lock_guard lock(mu_);
  if (!traceFile_) {
    // The outer optional records that the choice was made; an empty inner one means tracing is
    // off.
    traceFile_.emplace();
    if (on) *traceFile_ = *dataRoot_ / "supervisor-trace.log";
  }
  return *traceFile_;
}

std::string TestHooks::traceLine(double unixSeconds, std::string_view category,
                                 std::string_view message) {
  // to_chars ignores the locale: GTK sets the process locale from the user's,
  // and a decimal comma would break every reader of the file.
  char time[64];
  const auto r = std::to_chars(time, time + sizeof time, unixSeconds, std::chars_format::fixed, 3);
  std::string line(time, r.ptr);
  line.push_back('\t');
  line.append(category);
  line.push_back('\t');
  // A newline in the message would split the record, so it becomes a space.
  for (char c : message) line.push_back(c == '\n' ? ' ' : c);
  line.push_back('\n');
  return line;
}

void TestHooks::trace(std::string_view category, std::string_view message) const {
  const auto& file = traceFile();
  if (!file) return;
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string line = traceLine(now, category, message);
  createPrivateDirectories(file->parent_path());
  const int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // The line goes out in one write on an appending descriptor, so it lands at the file's current
  // end.
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace qm::desktop

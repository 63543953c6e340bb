/*
 * Keeps the login choice as the presence of one desktop entry file and reads it back from that
 * file, with no copy of the state in memory. set() checks for a refusal, then either unlinks the
 * file or builds its full text through autostartEntry(), which leaves the quoting to
 * execArgument(), and writes it in one replacement. enabled() parses whatever is on disk, so an
 * entry changed by another program counts as it now stands.
 */
#include "core/settings_window/login_item.h"

#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "core/files/atomic_file.h"
#include "core/files/read_file.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEntryName = "org.quillmere.Quillmere.desktop";
// A desktop entry is a few lines; one far larger is not ours and reads as off.
constexpr std::size_t kEntryLimit = 1048576;
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

std::string trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// Whether `inner`, with links resolved as far as it exists, lies in `outer`.
bool inside(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  const fs::path a = fs::weakly_canonical(inner, ec);
  if (ec) return false;
  const fs::path b = fs::weakly_canonical(outer, ec);
  if (ec) return false;
  auto ai = a.begin();
  // The comparison goes by whole path components, so /home/user2 is not inside /home/user although
  // the text begins alike. Equal paths count as inside.
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    if (bi->empty()) continue;  // a trailing separator
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> execArgument(std::string_view argument) {
  if (argument.find_first_of("\n\r") != std::string_view::npos) return std::nullopt;
  std::string exec;
  const bool quote = argument.find_first_of(kReserved) != std::string_view::npos;
  if (quote) exec += '"';
  for (char c : argument) {
    // Two layers of escaping apply when a path holds a reserved character. For /opt/a b$c/50% this
    // loop gives "/opt/a b\$c/50%%" with its quotes, and the loop below doubles the backslash to
    // "/opt/a b\\$c/50%%". Swapping the loops would leave the quoting backslashes single.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) exec += '\\';
    exec += c;
    if (c == '%') exec += '%';
  }
  if (quote) exec += '"';
  // The key file's own escapes come last, over the quoted text.
  std::string value;
  for (char c : exec) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '\t') {
      value += "\\t";
    } else {
      value += c;
    }
  }
  return value;
}

std::optional<std::string> autostartEntry(const fs::path& executable) {
  auto exec = execArgument(executable.string());
  if (!exec) return std::nullopt;
  return "[Desktop Entry]\nType=Application\nName=Quillmere\nExec=" + *exec +
         " --login-item\nTerminal=false\n";
}

fs::path AutostartLoginItem::file() const { return setup_.autostartDir / kEntryName; }

bool AutostartLoginItem::enabled() const {
  const auto text = readFileBounded(file(), kEntryLimit);
  if (!text) return false;
  std::istringstream in(*text);
  bool inEntry = false;
  bool hasEntry = false;
  std::string line;
  while (std::getline(in, line)) {
    const std::string t = trimmed(line);
    if (t.empty() || t.front() == '#') continue;
    if (t.front() == '[') {
      // Another group's header turns this off again, so a Hidden key under a later group does not
      // affect the answer.
      inEntry = t == "[Desktop Entry]";
      hasEntry = hasEntry || inEntry;
      continue;
    }
    if (!inEntry) continue;
    const auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trimmed(std::string_view(t).substr(0, eq));
    const std::string value = trimmed(std::string_view(t).substr(eq + 1));
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  // An empty file, or one without the group, reads as off; a group with neither switch reads as
  // on.
  return hasEntry;
}

bool AutostartLoginItem::refused() const {
  return setup_.isolated && setup_.realHome && inside(setup_.autostartDir, *setup_.realHome);
}

std::optional<std::string> AutostartLoginItem::set(bool on) {
  if (refused()) return std::string(kRefused);
  const fs::path target = file();
  if (!on) {
    if (::unlink(target.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
      return FileFailure{errno, target}.description();
    }
    return std::nullopt;
  }
  const auto text = autostartEntry(setup_.executable);
  // The text is built before folders are made, so a path with a line break fails without touching
  // the disk. No system call failed here, hence the fixed EINVAL.
  if (!text) return FileFailure{EINVAL, setup_.executable}.description();
  if (auto failure = makeFolders(setup_.autostartDir, 0700)) return failure->description();
  if (auto failure = replaceFileWhole(target, *text, 0644)) return failure->description();
  return std::nullopt;
}

}  // namespace qm::desktop

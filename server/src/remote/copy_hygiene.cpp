#include "remote/copy_hygiene.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "base/ascii.h"
#include "base/path_containment.h"
#include "os/child_run.h"

namespace qm::remote {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> kPlainKeys = {"core.repositoryformatversion",
                                                        "core.bare",
                                                        "core.filemode",
                                                        "core.symlinks",
                                                        "core.ignorecase",
                                                        "extensions.objectformat"};
// section, key of the subsection keys kept for any subsection
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kSubsectionKeys = {
    {{"remote", "url"}, {"remote", "fetch"}, {"branch", "remote"}, {"branch", "merge"}}};

struct ConfigEntry {
  std::string section;                    // lower case
  std::optional<std::string> subsection;  // as written
  std::string name;                       // lower case
  std::string value;
};

// "section.sub.section.name" as git prints it: the section before the first
// dot, the name after the last, the subsection (which may hold dots) between.
std::optional<ConfigEntry> split_key(std::string_view key, std::string value) {
  const auto first = key.find('.');
  const auto last = key.rfind('.');
  if (first == std::string_view::npos) return std::nullopt;
  ConfigEntry entry;
  entry.section = base::ascii_lowercase(key.substr(0, first));
  entry.name = base::ascii_lowercase(key.substr(last + 1));
  if (last != first) entry.subsection = std::string(key.substr(first + 1, last - first - 1));
  entry.value = std::move(value);
  return entry;
}

bool entry_kept(const ConfigEntry& e) {
  if (!e.subsection) {
    for (std::string_view k : kPlainKeys) {
      if (e.section + "." + e.name == k) return true;
    }
    return false;
  }
  for (const auto& [section, name] : kSubsectionKeys) {
    if (e.section == section && e.name == name) return true;
  }
  return false;
}

// The file's entries as git itself reads them (no includes: a named file is
// read alone), so our reading never disagrees with git's. Git only parses here.
std::vector<ConfigEntry> read_config(const fs::path& file) {
  os::Command command;
  command.program = "git";
  command.args = {"config", "--file", file.string(), "--null", "--list"};
  command.set_env("GIT_CONFIG_NOSYSTEM", "1");
  command.set_env("GIT_CONFIG_GLOBAL", "/dev/null");
  const os::GitOutput out = os::run_process(std::move(command), 60, true);
  std::vector<ConfigEntry> entries;
  if (!out.success()) return entries;  // unreadable: nothing of it is kept
  std::string_view rest = out.stdout_bytes;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const std::string_view item = rest.substr(0, end);
    const auto nl = item.find('\n');
    const std::string_view key = item.substr(0, nl);
    std::string value = nl == std::string_view::npos ? "true" : std::string(item.substr(nl + 1));
    if (auto entry = split_key(key, std::move(value))) entries.push_back(std::move(*entry));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return entries;
}

std::string config_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string render_config(const std::vector<ConfigEntry>& entries) {
  std::string out;
  std::optional<std::pair<std::string, std::optional<std::string>>> open;
  for (const ConfigEntry& e : entries) {
    std::pair<std::string, std::optional<std::string>> header{e.section, e.subsection};
    if (open != header) {
      out += "[" + e.section;
      if (e.subsection) out += " " + config_quoted(*e.subsection);
      out += "]\n";
      open = header;
    }
    out += "\t" + e.name + " = " + config_quoted(e.value) + "\n";
  }
  return out;
}

// Writes `text` to a new file beside `target` and renames it over `target`.
void replace_file(const fs::path& target, const std::string& text) {
  const fs::path temp = target.parent_path() / (target.filename().string() + ".qm-new");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw fs::filesystem_error("write", temp, std::make_error_code(std::errc::io_error));
  }
  fs::rename(temp, target);
}

std::optional<std::string> read_small_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return std::move(buf).str();
}

// True when `path` resolves (links followed) to `root` or below it; a path
// that cannot be resolved is outside.
bool resolves_within(const fs::path& root, const fs::path& path) {
  std::optional<fs::path> real = base::real_path(path);
  if (!real) return false;
  auto r = root.begin();
  auto p = real->begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == real->end() || *r != *p) return false;
  }
  return true;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    out.push_back(line);
  }
  return out;
}

bool leads_outside(const fs::path& root, const fs::path& git_dir) {
  if (auto common = read_small_file(git_dir / "commondir")) {
    for (const std::string& line : lines_of(*common)) {
      const fs::path target = fs::path(line).is_absolute() ? fs::path(line) : git_dir / line;
      if (!resolves_within(root, target)) return true;
    }
  }
  const fs::path objects = git_dir / "objects";
  if (auto alternates = read_small_file(objects / "info" / "alternates")) {
    for (const std::string& line : lines_of(*alternates)) {
      const fs::path target = fs::path(line).is_absolute() ? fs::path(line) : objects / line;
      if (!resolves_within(root, target)) return true;
    }
  }
  // Git never makes links inside its folder; one that leaves the copy would
  // have git read another repository's objects, refs or configuration.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(git_dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_symlink(ec) && !resolves_within(root, it->path())) return true;
  }
  return static_cast<bool>(ec);
}

}  // namespace

bool config_key_kept(std::string_view key) {
  std::optional<ConfigEntry> entry = split_key(key, {});
  return entry && entry_kept(*entry);
}

Outcome<std::monostate> clean_copy(const fs::path& copy, const std::string& refusal) {
  const fs::path git_dir = copy / ".git";
  try {
    std::optional<fs::path> root = base::real_path(copy);
    if (!root || leads_outside(*root, git_dir))
      return SourceFailure{refusal, SourceStatus::offline};

    std::vector<ConfigEntry> kept;
    for (ConfigEntry& e : read_config(git_dir / "config")) {
      if (entry_kept(e)) kept.push_back(std::move(e));
    }
    replace_file(git_dir / "config", render_config(kept));
    fs::remove(git_dir / "config.worktree");
    fs::remove_all(git_dir / "hooks");
    return std::monostate{};
  } catch (const fs::filesystem_error& e) {
    return SourceFailure{
        "could not clean the copied repository: " + os::system_error_text(e.code()),
        SourceStatus::offline};
  } catch (const os::ProcessError& e) {
    return SourceFailure{"could not clean the copied repository: " + e.describe("git", 60),
                         SourceStatus::offline};
  }
}

}  // namespace qm::remote

#include "remote/copy_hygiene.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/path_containment.h"
#include "git/command.h"
#include "os/child_run.h"
#include "remote/copy_git_dirs.h"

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
  const std::string no_bare_discovery(git::GIT_SAFE_BARE_REPOSITORY);
  command.args = {"-c", no_bare_discovery, "config", "--file", file.string(), "--null", "--list"};
  command.set_env("GIT_CONFIG_NOSYSTEM", "1");
  command.set_env("GIT_CONFIG_GLOBAL", "/dev/null");
  const os::ChildOutput out = os::run_process(std::move(command), 60, true);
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
// Whatever the host left under the new file's name goes first: writing through
// a link or a hard link there would change another file.
void replace_file(const fs::path& target, const std::string& text) {
  const fs::path temp = target.parent_path() / (target.filename().string() + ".qm-new");
  fs::remove_all(temp);
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw fs::filesystem_error("write", temp, std::make_error_code(std::errc::io_error));
  }
  fs::rename(temp, target);
}

// The same cleaning for every git directory: configuration kept to the
// allow-list (only where there is one), no per-worktree configuration, no hooks.
void clean_git_dir(const fs::path& git_dir) {
  const fs::path config = git_dir / "config";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(config, ec))) {
    std::vector<ConfigEntry> kept;
    for (ConfigEntry& e : read_config(config)) {
      if (entry_kept(e)) kept.push_back(std::move(e));
    }
    replace_file(config, render_config(kept));
  }
  fs::remove(git_dir / "config.worktree");
  fs::remove_all(git_dir / "hooks");
}

}  // namespace

bool config_key_kept(std::string_view key) {
  std::optional<ConfigEntry> entry = split_key(key, {});
  return entry && entry_kept(*entry);
}

Outcome<std::monostate> clean_copy(const fs::path& copy, const std::string& refusal) {
  try {
    std::optional<fs::path> root = base::real_path(copy);
    if (!root) return SourceFailure{refusal, SourceStatus::offline};
    const CopyGitDirs found = find_copy_git_dirs(*root);
    if (found.borrows_from_outside) return SourceFailure{refusal, SourceStatus::offline};

    for (const fs::path& git_dir : found.git_dirs) clean_git_dir(git_dir);
    for (const fs::path& stray : found.strays) fs::remove_all(stray);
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

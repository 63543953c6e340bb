/*
 * Copies one skill file into each agent's folder and judges the copies by comparing their bytes
 * with the source. installAll() reads the source once, checks for a refusal, and then handles the
 * targets in turn: make the folder, replace the file, clear away former folders. status() reads
 * both files afresh on each call, so it also sees changes made outside the app.
 */
#include "core/settings_window/skill_installer.h"

#include <sys/stat.h>

#include <system_error>

#include "core/files/atomic_file.h"
#include "core/files/read_file.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;

// A skill file is a page of text; anything far larger is not one.
constexpr std::size_t kSkillFileLimit = 1024 * 1024;

std::optional<std::string> readWhole(const fs::path& path) {
  return readFileBounded(path, kSkillFileLimit);
}

// A real folder, not a link to one.
bool isOwnFolder(const fs::path& path) {
  struct stat st {};
  // lstat describes the link itself, where stat would report the folder it points to and let a
  // link pass as a real folder.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Resolved as far as it exists; the text itself when that fails.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  return ec ? path : out;
}

void removeFormer(const fs::path& dir, const std::string& name) {
  if (!isOwnFolder(dir)) return;
  const auto text = readWhole(dir / "SKILL.md");
  // The folder's name is not enough to delete it: the skill file must also open with the matching
  // name line. The closing line break makes the match exact, so a skill named hollowtide-2 is left
  // in place.
  if (!text || !text->starts_with("---\nname: " + name + "\n")) return;
  std::error_code ec;
  // remove_all takes links as entries and never follows them.
  fs::remove_all(dir, ec);
}

}  // namespace

const std::vector<std::string>& SkillInstaller::formerNames() {
  static const std::vector<std::string> names = {"hollowtide", "veld-mark"};
  return names;
}

std::vector<fs::path> SkillInstaller::Target::formerDirs() const {
  std::vector<fs::path> dirs;
  // The order follows formerNames(), because installAll() pairs the two lists by index.
  for (const auto& former : formerNames()) dirs.push_back(skillsDir / former);
  return dirs;
}

std::vector<SkillInstaller::Target> SkillInstaller::targets(const fs::path& home) {
  return {{"claude", "Claude Code", home / ".claude/skills"},
          {"copilot", "GitHub Copilot", home / ".copilot/skills"},
          {"agents", "Other agents (~/.agents)", home / ".agents/skills"}};
}

fs::path SkillInstaller::resourcesOf(const fs::path& executable) {
  // The last two components are removed from the path text: /usr/bin/quillmere gives
  // /usr/share/quillmere.
  return executable.parent_path().parent_path() / "share/quillmere";
}

SkillInstaller::SkillInstaller(Setup setup)
    : setup_(std::move(setup)), targets_(targets(setup_.home)) {}

bool SkillInstaller::refused() const {
  // Both sides are resolved so that a link to the real home is recognised as the same folder.
  return setup_.isolated && setup_.realHome && resolved(setup_.home) == resolved(*setup_.realHome);
}

std::optional<SkillInstaller::Error> SkillInstaller::installAll() const {
  // Read before any target is touched, so a missing source changes nothing on disk; it is also
  // reported ahead of a refusal.
  const auto skill = readWhole(skillFile(setup_.resources));
  if (!skill) return Error{std::string(kDomain), 1, std::string(kMissing)};
  if (refused()) return Error{std::string(kDomain), 2, std::string(kRefused)};
  auto systemError = [](const FileFailure& f) { return Error{"errno", f.error, f.description()}; };
  for (const Target& target : targets_) {
    const fs::path file = target.installed();
    if (auto failure = makeFolders(file.parent_path(), 0777)) return systemError(*failure);
    if (auto failure = replaceFileWhole(file, *skill, 0644)) return systemError(*failure);
    const auto dirs = target.formerDirs();
    // Former folders go only after the new copy is in place, so a failed write leaves the agent
    // its old skill. Trouble while removing them is not reported.
    for (std::size_t i = 0; i < dirs.size(); ++i) removeFormer(dirs[i], formerNames()[i]);
  }
  return std::nullopt;
}

SkillInstaller::Status SkillInstaller::status(const Target& target) const {
  const auto skill = readWhole(skillFile(setup_.resources));
  if (!skill) return Status::unavailable;
  const auto installed = readWhole(target.installed());
  if (!installed) return Status::missing;
  // Any difference in bytes means outdated, including edits made by hand. A copy that cannot be
  // read has already been reported as missing.
  return *installed == *skill ? Status::current : Status::outdated;
}

std::map<std::string, SkillInstaller::Status> SkillInstaller::statuses() const {
  std::map<std::string, Status> out;
  for (const Target& t : targets_) out[t.id] = status(t);
  return out;
}

}  // namespace qm::desktop

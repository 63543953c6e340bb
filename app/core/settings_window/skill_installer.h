#pragma once
// SkillInstaller: copies the app's skill file, skills/quillmere/SKILL.md in its
// resources, into the skill folders of three kinds of coding agent under the
// home folder, removes the folders earlier identities of the product left
// there, and tells per agent whether its copy is current. It remembers
// nothing: every status is read from disk.
//
// A copy is written to a temporary file in its folder and renamed over the old
// one, so an agent never reads half a skill and a failed write leaves the old
// copy whole. Removing a former folder never follows a link. A test run on an
// isolated data folder installs nothing while HOME is the real home folder.
//
// Main executor's thread only; synchronous.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::desktop {

class SkillInstaller {
 public:
  enum class Status { current, outdated, missing, unavailable };

  struct Target {
    std::string id;
    std::string name;
    std::filesystem::path skillsDir;
    std::filesystem::path installed() const { return skillsDir / "quillmere/SKILL.md"; }
    std::vector<std::filesystem::path> formerDirs() const;
  };

  // What installAll() reports: a domain, a code and the text shown to the person.
  struct Error {
    std::string domain;
    int code = 0;
    std::string description;
    bool operator==(const Error&) const = default;
  };

  static constexpr std::string_view kDomain = "Quillmere.skill";
  static constexpr std::string_view kMissing = "The skill is missing from the app bundle.";
  static constexpr std::string_view kRefused =
      "Not installed: this test run uses the real home folder.";
  static const std::vector<std::string>& formerNames();

  // The three agents' skill folders under `home`, in table order.
  static std::vector<Target> targets(const std::filesystem::path& home);
  // <exe dir>/../share/quillmere, where the installed and the built app keep their resources.
  static std::filesystem::path resourcesOf(const std::filesystem::path& executable);
  static std::filesystem::path skillFile(const std::filesystem::path& resources) {
    return resources / "skills/quillmere/SKILL.md";
  }

  struct Setup {
    std::filesystem::path resources;
    std::filesystem::path home;
    bool isolated = false;
    std::optional<std::filesystem::path> realHome;  // the password database's
  };
  explicit SkillInstaller(Setup setup);

  const std::vector<Target>& targets() const { return targets_; }
  // Installs for every target in order; stops at the first that fails (the
  // ones before it keep their new copy). A system error keeps its errno.
  std::optional<Error> installAll() const;
  Status status(const Target& target) const;
  std::map<std::string, Status> statuses() const;

 private:
  bool refused() const;
  Setup setup_;
  std::vector<Target> targets_;
};

}  // namespace qm::desktop

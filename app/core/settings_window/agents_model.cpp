/*
 * Turns the skill installer's state into display rows, a button title and a message. Rows come
 * from the statuses saved by the last refresh(), while the title asks the installer again on each
 * call; install() refreshes at the end so that the rows show its result.
 */
#include "core/settings_window/agents_model.h"

namespace qm::desktop {

void AgentsModel::refresh() { statuses_ = installer_.statuses(); }

void AgentsModel::install() {
  const auto error = installer_.installAll();
  message_ = error ? error->description : "Installed.";
  refresh();
}

std::vector<AgentsModel::Row> AgentsModel::rows() const {
  std::vector<Row> out;
  for (const auto& target : installer_.targets()) {
    // An agent with no saved status, as before the first refresh(), keeps these starting values.
    Row row{target.id, target.name, "Not installed", false};
    if (const auto it = statuses_.find(target.id); it != statuses_.end()) {
      switch (it->second) {
        case SkillInstaller::Status::current:
          row.text = "Up to date";
          row.current = true;
          break;
        case SkillInstaller::Status::outdated:
          row.text = "Out of date";
          break;
        case SkillInstaller::Status::missing:
          row.text = "Not installed";
          break;
        case SkillInstaller::Status::unavailable:
          row.text = "Not in this build";
          break;
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::string AgentsModel::buttonTitle() const {
  for (const auto& target : installer_.targets()) {
    // One copy that is not current decides the title; with no targets at all it is "Reinstall".
    if (installer_.status(target) != SkillInstaller::Status::current) {
      return "Install for All Agents";
    }
  }
  return "Reinstall";
}

std::string AgentsModel::command(std::int64_t port) {
  return "curl -fsS http://localhost:" + std::to_string(port) + "/api/docs/agents";
}

}  // namespace qm::desktop

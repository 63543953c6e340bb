#pragma once
// AgentsModel: the Agents pane as data. One row per agent from the statuses
// of the last refresh(), the install button, whose title is read from disk
// every time it is asked for (so it can run ahead of the rows), the message of
// the last install, and the command that fetches the agents' instructions.
//
// Main executor's thread only.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/settings_window/skill_installer.h"

namespace qm::desktop {

class AgentsModel {
 public:
  struct Row {
    std::string id;
    std::string name;
    std::string text;      // "Up to date", "Out of date", ...
    bool current = false;  // drawn green with a check mark
  };

  explicit AgentsModel(const SkillInstaller& installer) : installer_(installer) {}

  void refresh();
  void install();
  std::vector<Row> rows() const;
  // "Reinstall" when every copy on disk is current, else "Install for All Agents".
  std::string buttonTitle() const;
  const std::optional<std::string>& message() const { return message_; }
  const std::map<std::string, SkillInstaller::Status>& statuses() const { return statuses_; }

  static std::string command(std::int64_t port);
  static constexpr std::string_view kNote =
      "The Quillmere skill tells coding agents how to find this server, read your review "
      "comments, reply to them, and hand finished work back as Quillmere links.";

 private:
  const SkillInstaller& installer_;
  std::map<std::string, SkillInstaller::Status> statuses_;
  std::optional<std::string> message_;
};

}  // namespace qm::desktop

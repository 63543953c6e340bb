#pragma once
// MenuCommands: the app's commands behind the menu bar, the status item and
// the page bridge ("app." actions), their enabling, and the Go menu's refill.
// Windows are reached through the delegate, dialogs through ShellUi, files and
// URLs through Desktop, so the commands run headless.
//
// The index rebuild stops the server and waits for a start still finishing,
// so the start that follows begins a new sequence; it deletes the index files
// only when nothing holds the data (phase idle and the database lock free),
// and starts the server again in every case.
//
// Main executor's thread only; lives as long as the delegate.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/executor.h"
#include "core/shell/repo_directory.h"
#include "core/shell/main_menu.h"
#include "core/shell/shell_ui.h"
#include "core/runtime/task.h"

namespace qm::desktop {

class AppDelegate;
class Desktop;
class Paths;
class ServerController;

class MenuCommands {
 public:
  struct Setup {
    std::shared_ptr<Executor> executor;
    AppDelegate* delegate = nullptr;
    ServerController* server = nullptr;
    WindowSystem* windows = nullptr;
    const Paths* paths = nullptr;
    Desktop* desktop = nullptr;
    ShellUi* ui = nullptr;
    std::function<void()> refreshRepos;
    std::function<std::vector<RepoDirectory::Repo>()> repos;
    // Installs the agent skill; throws std::exception saying why it failed.
    std::function<void()> installSkill;
    // Starts a check the user asked for; empty while updates are not set up.
    std::function<void()> checkForUpdates;
    // Whether an update controller exists now; when empty, whether checkForUpdates is set.
    std::function<bool()> hasUpdater;
    // The third-party notices file; enabled while it exists.
    std::filesystem::path notices;
  };

  explicit MenuCommands(Setup setup);
  ~MenuCommands();
  MenuCommands(const MenuCommands&) = delete;
  MenuCommands& operator=(const MenuCommands&) = delete;

  MenuState state() const;
  bool enabled(std::string_view action) const { return MainMenu::enabled(action, state()); }

  // The app actions by their names without "app." ("show-about"). `target` is
  // go-to-repo's slug. False when the name is not one of them.
  bool run(std::string_view name, const std::optional<std::string>& target = std::nullopt);
  // The "app." action names run() knows, for the view to register.
  static const std::vector<std::string>& actionNames();

  // The Go menu is opening: a refresh is started (its list shows at the next
  // opening) and the items for the current list returned.
  std::vector<MenuItem> goMenuOpening();

  void showAbout();
  void checkForUpdates();
  void showSettings();
  void installAgentSkill();
  void goToRepo(const std::string& slug);
  void openGuide();
  void openAgentInstructions();
  void showReportProblem();
  void openWebsite();
  void openNotices();
  void restartServer();
  void showServerLog();
  void openDataFolder();
  void openHomeInBrowser();
  void copyAgentCommand();
  void rebuildSearchIndex();
  void bringAllToFront();

  static constexpr std::string_view kCredits =
      "Includes open-source software: Help \u2192 Third-Party Notices.";
  static constexpr std::string_view kWebsite = "https://quillmere.org";
  static std::string agentCommand(std::int64_t port);

  // The rebuild task, while one runs (tests await its end).
  bool rebuilding() const { return rebuild_.valid() && !rebuild_.done(); }

 private:
  void openPage(std::string_view path);
  Task<void> rebuild();

  Setup setup_;
  Task<void> rebuild_;
};

}  // namespace qm::desktop

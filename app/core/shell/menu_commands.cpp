/*
 * Carries out the app's menu commands by passing each to the delegate, the server, the desktop or
 * the dialogs. run() maps an action name to a method, while state() gathers the facts that
 * enabling rests on afresh at each call. Most commands are a single call; the index rebuild is a
 * coroutine that begins after a confirmed dialog and is kept in rebuild_, so that a second one
 * cannot start beside it.
 */
#include "core/shell/menu_commands.h"

#include <algorithm>
#include <exception>
#include <map>
#include <system_error>

#include "core/data/data_lock.h"
#include "core/platform/desktop.h"
#include "core/platform/paths.h"
#include "core/supervisor/server_controller.h"
#include "core/shell/app_delegate.h"

namespace qm::desktop {
namespace fs = std::filesystem;

// The pointers are used without a null test, so they must be set and outlive this object. The
// function members may be empty; each is tested before its call.
MenuCommands::MenuCommands(Setup setup) : setup_(std::move(setup)) {}

MenuCommands::~MenuCommands() = default;

MenuState MenuCommands::state() const {
  std::error_code ec;
  // hasUpdater decides when it is set, even if checkForUpdates is set too.
  const bool updater =
      setup_.hasUpdater ? setup_.hasUpdater() : static_cast<bool>(setup_.checkForUpdates);
  // With the error code passed in, a file that is missing or cannot be examined reads as absent
  // instead of throwing.
  return MenuState{setup_.server->phase().kind, updater,
                   !setup_.notices.empty() && fs::is_regular_file(setup_.notices, ec)};
}

const std::vector<std::string>& MenuCommands::actionNames() {
  // Must hold the same names as run(): the sixteen keys of its table plus go-to-repo. A name added
  // in only one place is either never registered from this list or registered but refused by
  // run().
  static const std::vector<std::string> names = {"show-about",
                                                 "check-for-updates",
                                                 "show-settings",
                                                 "install-agent-skill",
                                                 "go-to-repo",
                                                 "open-guide",
                                                 "open-agent-instructions",
                                                 "show-report-problem",
                                                 "open-website",
                                                 "open-notices",
                                                 "restart-server",
                                                 "show-server-log",
                                                 "open-data-folder",
                                                 "open-home-in-browser",
                                                 "copy-agent-command",
                                                 "rebuild-search-index",
                                                 "bring-all-to-front"};
  return names;
}

bool MenuCommands::run(std::string_view name, const std::optional<std::string>& target) {
  using Fn = void (MenuCommands::*)();
  // The keys are views of string literals, which live as long as the program, so the static map
  // can keep them.
  static const std::map<std::string_view, Fn> plain = {
      {"show-about", &MenuCommands::showAbout},
      {"check-for-updates", &MenuCommands::checkForUpdates},
      {"show-settings", &MenuCommands::showSettings},
      {"install-agent-skill", &MenuCommands::installAgentSkill},
      {"open-guide", &MenuCommands::openGuide},
      {"open-agent-instructions", &MenuCommands::openAgentInstructions},
      {"show-report-problem", &MenuCommands::showReportProblem},
      {"open-website", &MenuCommands::openWebsite},
      {"open-notices", &MenuCommands::openNotices},
      {"restart-server", &MenuCommands::restartServer},
      {"show-server-log", &MenuCommands::showServerLog},
      {"open-data-folder", &MenuCommands::openDataFolder},
      {"open-home-in-browser", &MenuCommands::openHomeInBrowser},
      {"copy-agent-command", &MenuCommands::copyAgentCommand},
      {"rebuild-search-index", &MenuCommands::rebuildSearchIndex},
      {"bring-all-to-front", &MenuCommands::bringAllToFront}};
  // Handled apart from the table because it takes an argument. Without a target nothing opens, but
  // the result is still true, since the name is known.
  if (name == "go-to-repo") {
    if (target) goToRepo(*target);
    return true;
  }
  // The lookup does not consult enabled(), so a command that depends on state guards itself, as
  // openNotices() does.
  const auto it = plain.find(name);
  if (it == plain.end()) return false;
  (this->*(it->second))();
  return true;
}

std::vector<MenuItem> MenuCommands::goMenuOpening() {
  if (setup_.refreshRepos) setup_.refreshRepos();
  // An empty list, or no repos function at all, yields the single disabled placeholder.
  return MainMenu::repoItems(setup_.repos ? setup_.repos() : std::vector<RepoDirectory::Repo>{});
}

void MenuCommands::showAbout() {
  setup_.windows->activate();
  setup_.ui->showAbout(std::string(kCredits));
}

void MenuCommands::checkForUpdates() {
  if (setup_.checkForUpdates) setup_.checkForUpdates();
}

void MenuCommands::showSettings() { setup_.ui->showSettings(); }

void MenuCommands::installAgentSkill() {
  Alert alert;
  try {
    // Thrown so that a missing installer and a failed installation end in the same warning below.
    if (!setup_.installSkill) throw std::runtime_error("The skill is missing from the app bundle.");
    // The success text is set only after this returns; if it throws, the handler fills the alert
    // instead and shows the exception's text to the user.
    setup_.installSkill();
    alert.message = "Agent skill installed";
    alert.informative =
        "Claude Code, GitHub Copilot and agents that read ~/.agents can now find Quillmere from "
        "any folder.";
  } catch (const std::exception& e) {
    alert.message = "The skill could not be installed";
    alert.informative = e.what();
    alert.warning = true;
  }
  setup_.ui->present(alert, setup_.delegate->frontBrowser(), nullptr);
}

void MenuCommands::goToRepo(const std::string& slug) { setup_.delegate->go(slug); }

// The slash is added here, so `path` comes without one: "help" becomes the base URL followed by
// "/help". The page opens as a new tab beside the front browser, unlike goToRepo(), which goes
// through go().
void MenuCommands::openPage(std::string_view path) {
  setup_.delegate->openBrowser(setup_.server->baseURL() + "/" + std::string(path),
                               setup_.delegate->frontBrowser());
}

void MenuCommands::openGuide() { openPage("help"); }

void MenuCommands::openAgentInstructions() { openPage("api/docs/agents"); }

void MenuCommands::showReportProblem() { setup_.ui->showReport(setup_.delegate->frontBrowser()); }

void MenuCommands::openWebsite() { setup_.desktop->open_url(std::string(kWebsite)); }

void MenuCommands::openNotices() {
  // Looks at the file again, since it may have gone after the menu was last enabled.
  if (state().notices) setup_.desktop->open_file(setup_.notices);
}

void MenuCommands::restartServer() { setup_.server->restart(); }

void MenuCommands::showServerLog() { setup_.desktop->open_file(setup_.paths->serverLog()); }

void MenuCommands::openDataFolder() { setup_.desktop->reveal_file(setup_.paths->database()); }

void MenuCommands::openHomeInBrowser() { setup_.desktop->open_url(setup_.server->baseURL()); }

std::string MenuCommands::agentCommand(std::int64_t port) {
  // The path is the page openAgentInstructions() shows, so the two change together. With -f, curl
  // fails on an HTTP error instead of printing the error page.
  return "curl -fsS http://localhost:" + std::to_string(port) + "/api/docs/agents";
}

void MenuCommands::copyAgentCommand() { setup_.ui->copyText(agentCommand(setup_.server->port())); }

void MenuCommands::bringAllToFront() {
  // Back to front, so the window in front stays in front.
  auto groups = setup_.windows->frontToBack();
  // present() makes its group the front one, so the last call wins: groups A, B, C from front to
  // back are presented as C, B, A, and A ends in front.
  std::reverse(groups.begin(), groups.end());
  for (const auto& tab : groups) setup_.windows->present(tab);
}

void MenuCommands::rebuildSearchIndex() {
  Alert alert;
  alert.message = "Rebuild the search index?";
  alert.informative =
      "The file list and search index are deleted and rebuilt from scratch. Reviews and comments "
      "are not affected. Search is incomplete until the rebuild finishes.";
  alert.buttons = {"Rebuild", "Cancel"};
  setup_.ui->present(alert, setup_.delegate->frontBrowser(), [this](int answer) {
    // The answer is an index into the buttons, 0 being Rebuild. rebuilding() is tested when the
    // answer arrives, because a rebuild may have started while the dialog was open.
    if (answer != 0 || rebuilding()) return;
    // Keeping the task here is what lets rebuilding() see it.
    rebuild_ = spawn(setup_.executor, rebuild());
  });
}

Task<void> MenuCommands::rebuild() {
  ServerController& server = *setup_.server;
  // The phase is read only after this wait, when the stop has settled.
  co_await server.stopSettled();
  bool deleted = false;
  if (server.phase().kind == ServerPhase::Kind::idle) {
    // Held, a server not ours still has the data open. A lock file that cannot
    // be made (no data folder yet) is held by nobody.
    const DataLock lock = DataLock::tryTake(DataLock::fileFor(setup_.paths->database()));
    // The lock object lives to the end of this block, so it covers the deletions and is destroyed
    // before server.start() below.
    if (lock.outcome() != DataLock::Outcome::held) {
      // SQLite keeps side files next to a database. They go with it, because a leftover log or
      // journal could be applied to the new file.
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        fs::path file = setup_.paths->indexDatabase();
        // += appends to the file name itself, whereas /= would name an entry beneath it.
        file += suffix;
        std::error_code ec;
        // A file that does not exist is no error, and other failures land in the error code, so
        // the loop tries all four names.
        fs::remove(file, ec);
      }
      deleted = true;
    }
  }
  // Reached with false when the phase was not idle or another process held the lock; the index
  // files are then untouched.
  if (!deleted) {
    Alert alert;
    alert.message = "The search index was not rebuilt";
    alert.informative = ServerFailure::dataInUse().message(server.failureContext());
    alert.warning = true;
    setup_.ui->present(alert, setup_.delegate->frontBrowser(), nullptr);
  }
  // Runs on both paths, because the server was stopped above whether or not anything was deleted.
  server.start();
}

}  // namespace qm::desktop

#pragma once
// MainMenu: the menu bar as data, which the GTK layer turns into menus and
// actions and which tests and the automation walk. Each command names the
// action it activates: "app.<name>" for the app's commands, "win.<name>" for
// the page and window commands of the window in front (its selected tab), or
// nothing. Accelerators are in GTK's notation, the one shown first.
//
// Left out on this desktop: the services submenu and the hide commands. Full
// screen is F11, "Zoom" toggles maximising, and the alternate "Zoom In" is a
// second accelerator of the one item.
//
// Enabling is a pure function of the action and the app's state, consulted on
// every change of the server's phase. Plain data; any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/shell/repo_directory.h"
#include "core/supervisor/server_phase.h"

namespace qm::desktop {

struct MenuItem {
  enum class Kind { command, separator, submenu };
  Kind kind = Kind::command;
  std::string title;
  std::string action;  // empty: no action (a disabled placeholder)
  std::vector<std::string> accels;
  std::optional<std::string> target;  // the action's text parameter (a repository's slug)
  std::vector<MenuItem> items;        // a submenu's items

  bool operator==(const MenuItem&) const = default;
};

struct Menu {
  std::string title;
  std::vector<MenuItem> items;
  bool operator==(const Menu&) const = default;
};

// What enabling depends on besides the action.
struct MenuState {
  ServerPhase::Kind phase = ServerPhase::Kind::idle;
  bool updater = false;  // an update controller exists
  bool notices = false;  // the third-party notices file exists
};

class MainMenu {
 public:
  static constexpr std::string_view kGoTitle = "Go";
  static constexpr std::string_view kNoRepos = "No watched repos yet";
  static constexpr std::string_view kGoToRepo = "app.go-to-repo";

  // The bar's menus in order: Quillmere, File, Edit, View, Go, Server, Window,
  // Help. The Go menu ends with its separator; refills add the repositories.
  static const std::vector<Menu>& bar();

  // The Go menu's repository items for `repos`, in list order: the first nine
  // carry Ctrl+1 to Ctrl+9; none gives the one disabled placeholder.
  static std::vector<MenuItem> repoItems(const std::vector<RepoDirectory::Repo>& repos);

  // Whether the item with `action` may be chosen now.
  static bool enabled(std::string_view action, const MenuState& state);
};

}  // namespace qm::desktop

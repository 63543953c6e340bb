/*
 * Builds the menu bar as plain data and decides from an action name and a state snapshot whether
 * an item may be chosen. The small builders make single items, makeBar() nests them into menus,
 * and bar() hands out the one shared result. Repository items come from repoItems() instead,
 * because their list changes while the bar stays fixed. Actions are tied to their handlers and to
 * enabled() only by their text, so a renamed action has to change everywhere at once.
 */
#include "core/shell/main_menu.h"

namespace qm::desktop {
namespace {

// Leaves the kind at its default, command, and the target unset; repoItems() fills in target and
// accelerators afterwards.
MenuItem command(std::string title, std::string action, std::vector<std::string> accels = {}) {
  MenuItem item;
  item.title = std::move(title);
  item.action = std::move(action);
  item.accels = std::move(accels);
  return item;
}

// The braces fill MenuItem by position (kind, title, action, accels, target, items), so a field
// added or moved in the struct must be followed here and in submenu().
MenuItem separator() { return MenuItem{MenuItem::Kind::separator, {}, {}, {}, {}, {}}; }

// The item's own action stays empty, for which enabled() answers false; that answer has meaning
// for commands, not for a submenu.
MenuItem submenu(std::string title, std::vector<MenuItem> items) {
  return MenuItem{MenuItem::Kind::submenu, std::move(title), {}, {}, {}, std::move(items)};
}

// Apart from new-window, new-tab and quit, the "app." names used here are keys of
// MenuCommands::run() once the prefix is dropped.
std::vector<Menu> makeBar() {
  // A std::string rather than a literal, so that a quoted title can be joined to it with +.
  const std::string ellipsis = "\u2026";
  return {
      {"Quillmere",
       {command("About Quillmere", "app.show-about"),
        command("Check for Updates" + ellipsis, "app.check-for-updates"), separator(),
        command("Settings" + ellipsis, "app.show-settings", {"<Control>comma"}),
        command("Install Agent Skill", "app.install-agent-skill"), separator(),
        command("Quit Quillmere", "app.quit", {"<Control>q"})}},
      {"File",
       {command("New Window", "app.new-window", {"<Control>n"}),
        command("New Tab", "app.new-tab", {"<Control>t"}), separator(),
        command("Copy Link to This Page", "win.copy-page-link", {"<Control><Shift>c"}),
        command("Open This Page in Browser", "win.open-page-in-browser", {"<Control><Shift>o"}),
        separator(), command("Close", "win.close", {"<Control>w"})}},
      {"Edit",
       {command("Undo", "win.undo", {"<Control>z"}),
        command("Redo", "win.redo", {"<Control><Shift>z"}), separator(),
        command("Cut", "win.cut", {"<Control>x"}), command("Copy", "win.copy", {"<Control>c"}),
        command("Paste", "win.paste", {"<Control>v"}),
        command("Paste and Match Style", "win.paste-as-plain-text", {"<Control><Alt><Shift>v"}),
        command("Delete", "win.delete"), command("Select All", "win.select-all", {"<Control>a"}),
        separator(),
        submenu("Find", {command("Find" + ellipsis, "win.show-find-bar", {"<Control>f"}),
                         command("Find Next", "win.find-next", {"<Control>g"}),
                         command("Find Previous", "win.find-previous", {"<Control><Shift>g"})})}},
      {"View",
       {command("Reload Page", "win.reload-page", {"<Control>r"}),
        command("Reload Ignoring Cache", "win.reload-ignoring-cache", {"<Control><Shift>r"}),
        separator(), command("Actual Size", "win.actual-size", {"<Control>0"}),
        command("Zoom In", "win.zoom-in", {"<Control>equal", "<Control>plus"}),
        command("Zoom Out", "win.zoom-out", {"<Control>minus"}), separator(),
        command("Enter Full Screen", "win.toggle-full-screen", {"F11"})}},
      {std::string(MainMenu::kGoTitle),
       {command("Back", "win.go-back", {"<Control>bracketleft"}),
        command("Forward", "win.go-forward", {"<Control>bracketright"}),
        command("Home", "win.go-home", {"<Control><Shift>h"}), separator()}},
      {"Server",
       {command("Restart Server", "app.restart-server"),
        command("Show Server Log", "app.show-server-log"),
        command("Open Data Folder", "app.open-data-folder"),
        command("Rebuild Search Index" + ellipsis, "app.rebuild-search-index"), separator(),
        command("Copy Agent Instructions Command", "app.copy-agent-command"),
        command("Open Home in Browser", "app.open-home-in-browser")}},
      {"Window",
       {command("Minimize", "win.minimize", {"<Control>m"}), command("Zoom", "win.zoom"),
        separator(), command("Bring All to Front", "app.bring-all-to-front")}},
      {"Help",
       {command("Quillmere Guide", "app.open-guide", {"<Control>question"}),
        command("Report a Problem" + ellipsis, "app.show-report-problem"), separator(),
        command("Agent Instructions", "app.open-agent-instructions"),
        command("Show Server Log", "app.show-server-log"), separator(),
        command("Quillmere Website", "app.open-website"),
        command("Third-Party Notices", "app.open-notices")}},
  };
}

}  // namespace

const std::vector<Menu>& MainMenu::bar() {
  // Built on the first call and constant from then on. C++ makes this initialisation safe across
  // threads, and the returned reference stays good for the process.
  static const std::vector<Menu> menus = makeBar();
  return menus;
}

std::vector<MenuItem> MainMenu::repoItems(const std::vector<RepoDirectory::Repo>& repos) {
  std::vector<MenuItem> items;
  if (repos.empty()) {
    // The empty action is what greys the placeholder out, through the first test in enabled().
    items.push_back(command(std::string(kNoRepos), ""));
    return items;
  }
  for (std::size_t i = 0; i < repos.size(); ++i) {
    MenuItem item = command(repos[i].name, std::string(kGoToRepo));
    // The items share one action and differ only in this slug, which reaches MenuCommands::run()
    // as its target.
    item.target = repos[i].slug;
    // Index 0 gets Control+1 and index 8 gets Control+9; the tenth repository and later ones have
    // no accelerator, as there is no single digit left.
    if (i < 9) item.accels = {"<Control>" + std::to_string(i + 1)};
    items.push_back(std::move(item));
  }
  return items;
}

bool MainMenu::enabled(std::string_view action, const MenuState& state) {
  if (action.empty()) return false;  // the placeholder
  // These need a server that answers, either the app's own or an external one; in any other phase
  // they are disabled.
  if (action == kGoToRepo || action == "app.open-agent-instructions" ||
      action == "app.open-home-in-browser") {
    return state.phase == ServerPhase::Kind::running || state.phase == ServerPhase::Kind::external;
  }
  if (action == "app.check-for-updates") return state.updater;
  if (action == "app.open-notices") return state.notices;
  // Names not listed above, unknown ones included, count as enabled, so a new command that depends
  // on state needs its own test here.
  return true;
}

}  // namespace qm::desktop

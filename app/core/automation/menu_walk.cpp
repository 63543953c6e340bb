/*
 * Resolves a list of titles against a copy of the menu bar, level by level, then acts on the item
 * reached through the callbacks in MenuWalk. Nothing is performed until the whole path has been
 * found.
 */
#include "core/automation/menu_walk.h"

#include "core/automation/request.h"

namespace qm::desktop::automation {

std::string performMenu(const std::vector<Menu>& bar, const std::vector<std::string>& path,
                        const MenuWalk& walk) {
  if (path.empty()) throw Failure("empty menu path");
  // The bar is a menu whose items are the menus themselves.
  std::vector<MenuItem> top;
  for (const auto& menu : bar) {
    MenuItem item;
    item.kind = MenuItem::Kind::submenu;
    item.title = menu.title;
    item.items = menu.items;
    top.push_back(std::move(item));
  }
  // Points into top or the items nested in it, so top must not change during the walk.
  const std::vector<MenuItem>* current = &top;
  const MenuItem* chosen = nullptr;
  for (std::size_t i = 0; i < path.size(); ++i) {
    chosen = nullptr;
    if (current) {
      for (const auto& item : *current) {
        if (item.kind != MenuItem::Kind::separator && item.title == path[i]) {
          chosen = &item;
          break;
        }
      }
    }
    if (!chosen) throw Failure("no menu item \"" + path[i] + "\"");
    if (i + 1 < path.size()) {
      // Null after a command, so a further title finds nothing: {"File", "Quit", "Now"} fails on
      // "Now" when Quit is a command.
      current = chosen->kind == MenuItem::Kind::submenu ? &chosen->items : nullptr;
    }
  }
  // A submenu's own item opens it and acts on nothing.
  if (chosen->kind == MenuItem::Kind::command) {
    // A missing enabled callback counts as disabled.
    if (!walk.enabled || !walk.enabled(*chosen)) {
      throw Failure("\"" + path.back() + "\" is disabled");
    }
    if (walk.perform) walk.perform(*chosen);
  }
  std::string performed;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) performed += " > ";
    performed += path[i];
  }
  return performed;
}

}  // namespace qm::desktop::automation

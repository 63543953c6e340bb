#pragma once
// The "menu" operation over the menu bar as data: each title in turn picks the
// first item of the current menu whose title (or whose submenu's title) equals
// it exactly; a title before the last opens that item's submenu. The last item
// is checked first and performed only when enabled, so a failed walk performs
// nothing. Errors: "empty menu path", no menu item "X" (the title in double
// quotes), "X" is disabled. Main executor's thread only (the callbacks act on
// the app).
#include <functional>
#include <string>
#include <vector>

#include "core/shell/main_menu.h"

namespace qm::desktop::automation {

struct MenuWalk {
  // Whether the item may be chosen now (the menu's own validation).
  std::function<bool(const MenuItem&)> enabled;
  std::function<void(const MenuItem&)> perform;
};

// Returns the titles joined with " > "; throws Failure.
std::string performMenu(const std::vector<Menu>& bar, const std::vector<std::string>& path,
                        const MenuWalk& walk);

}  // namespace qm::desktop::automation

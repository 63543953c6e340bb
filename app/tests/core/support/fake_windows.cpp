/*
 * Keeps an in-memory model of windows as tab groups for the app delegate to drive. Each group is
 * shared between a front-to-back list and a map from tab pointer to group, and both must change
 * together. A new tab has no group until it is added beside another or placed alone, and its
 * window stays hidden until presented.
 */
#include "tests/core/support/fake_windows.h"

#include <algorithm>

namespace qm::desktop::testing {

TabRef FakeWindows::makeBrowser(const std::string& url) {
  log.push_back("make " + url);
  return std::make_shared<FakeTab>(url);
}

// The neighbour must already be in a group. With tabs a, c and neighbour a, the new tab b gives a,
// b, c; the selected tab doesn't change.
void FakeWindows::addTab(const TabRef& tab, const TabRef& beside) {
  auto g = group(beside);
  auto at = std::find(g->tabs.begin(), g->tabs.end(), beside);
  g->tabs.insert(at + 1, tab);
  groups_[tab.get()] = g;
  log.push_back("tab");
}

void FakeWindows::placeAlone(const TabRef& tab, const std::optional<Frame>& frame, bool autosave) {
  auto g = std::make_shared<FakeGroup>();
  g->tabs = {tab};
  g->selected = tab;
  g->frame = frame;
  g->autosave = autosave;
  order.push_back(g);  // a new window starts behind until presented
  groups_[tab.get()] = g;
  log.push_back("alone");
}

bool FakeWindows::autosaveTaken() const {
  return std::any_of(order.begin(), order.end(), [](const auto& g) { return g->autosave; });
}

// An empty result means either a centred window or a tab without a group.
std::optional<Frame> FakeWindows::frameOf(const TabRef& tab) const {
  auto g = group(tab);
  return g ? g->frame : std::nullopt;
}

void FakeWindows::present(const TabRef& tab) {
  auto g = group(tab);
  g->selected = tab;
  g->visible = true;
  std::erase(order, g);
  order.insert(order.begin(), g);
  log.push_back("present");
}

bool FakeWindows::visible(const TabRef& tab) const {
  auto g = group(tab);
  return g && g->visible;
}

bool FakeWindows::anyVisible() const {
  return std::any_of(order.begin(), order.end(), [](const auto& g) { return g->visible; });
}

// Skips hidden groups, which frontToBack() still lists.
TabRef FakeWindows::keyTab() const {
  for (const auto& g : order) {
    if (g->visible) return g->selected;
  }
  return nullptr;
}

std::vector<TabRef> FakeWindows::frontToBack() const {
  std::vector<TabRef> out;
  for (const auto& g : order) out.push_back(g->selected);
  return out;
}

std::vector<TabRef> FakeWindows::groupOf(const TabRef& tab) const {
  auto g = group(tab);
  return g ? g->tabs : std::vector<TabRef>{tab};
}

std::shared_ptr<FakeGroup> FakeWindows::group(const TabRef& tab) const {
  auto it = groups_.find(tab.get());
  return it == groups_.end() ? nullptr : it->second;
}

void FakeWindows::closeGroup(const TabRef& tab, AppDelegate& delegate) {
  // This reference keeps the group and its tab list alive while both containers let go of it.
  auto g = group(tab);
  // Leaves the list before the delegate hears anything, so its callbacks and the final visibility
  // check no longer count this window.
  std::erase(order, g);
  for (const auto& t : g->tabs) {
    groups_.erase(t.get());
    delegate.browserClosed(t.get());
  }
  // Hidden windows may remain in the list; only visible ones hold this call back.
  if (!anyVisible()) delegate.lastWindowClosed();
}

std::vector<std::vector<std::string>> FakeWindows::urls() const {
  std::vector<std::vector<std::string>> out;
  for (const auto& g : order) {
    std::vector<std::string> urls;
    for (const auto& t : g->tabs) urls.push_back(*t->currentURL());
    out.push_back(urls);
  }
  return out;
}

}  // namespace qm::desktop::testing

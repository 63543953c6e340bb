#pragma once
// A window system for the app delegate's tests: groups of tabs in a front-to-
// back order, frames, visibility and the autosave holder, with a log of what
// the delegate asked. Closing a group closes its tabs one by one through the
// delegate, then reports the last visible window as the GTK layer does.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/shell/app_delegate.h"
#include "core/shell/browser_windows.h"

namespace qm::desktop::testing {

struct FakeTab final : BrowserTab {
  explicit FakeTab(std::string u) : url(std::move(u)) {}
  std::optional<std::string> currentURL() const override { return url; }
  void navigate(const std::string& to) override {
    url = to;
    navigations.push_back(to);
  }
  std::string url;
  std::vector<std::string> navigations;
};

struct FakeGroup {
  std::vector<TabRef> tabs;
  TabRef selected;
  std::optional<Frame> frame;  // nothing: centred
  bool autosave = false;
  bool visible = false;
};

class FakeWindows final : public WindowSystem {
 public:
  TabRef makeBrowser(const std::string& url) override;
  void addTab(const TabRef& tab, const TabRef& beside) override;
  void placeAlone(const TabRef& tab, const std::optional<Frame>& frame, bool autosave) override;
  bool autosaveTaken() const override;
  std::optional<Frame> frameOf(const TabRef& tab) const override;
  Frame workArea() const override { return area; }
  int titleBarStep() const override { return 37; }
  void present(const TabRef& tab) override;
  bool visible(const TabRef& tab) const override;
  bool anyVisible() const override;
  TabRef keyTab() const override;
  std::vector<TabRef> frontToBack() const override;
  std::vector<TabRef> groupOf(const TabRef& tab) const override;
  void activate() override { log.push_back("activate"); }

  // Closes the group of `tab` as its window's close button would.
  void closeGroup(const TabRef& tab, AppDelegate& delegate);
  std::shared_ptr<FakeGroup> group(const TabRef& tab) const;
  // The URLs of each group, front to back.
  std::vector<std::vector<std::string>> urls() const;

  Frame area{0, 0, 1920, 1200};
  std::vector<std::shared_ptr<FakeGroup>> order;  // front first
  std::vector<std::string> log;

 private:
  std::map<const BrowserTab*, std::shared_ptr<FakeGroup>> groups_;
};

}  // namespace qm::desktop::testing

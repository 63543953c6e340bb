#pragma once
// The ports through which the app delegate handles its browser windows. The
// delegate keeps the list and every rule; a port only does what the window
// system does. GTK implements them in app_gtk; tests use fakes.
//
// Words as the delegate uses them: a tab is one browser controller with its web
// view (a "window" of the tabbed-window model); a group is a toplevel window
// holding one or more tabs. Main executor's thread only.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/shell/window_frame.h"

namespace qm::desktop {

// One browser controller as the delegate sees it.
class BrowserTab {
 public:
  virtual ~BrowserTab() = default;
  // The page's current http URL, else the URL it was last told to show.
  virtual std::optional<std::string> currentURL() const = 0;
  // Shows `url` (canonical already): within the loaded page when both are own
  // pages, else by loading it.
  virtual void navigate(const std::string& url) = 0;
};
using TabRef = std::shared_ptr<BrowserTab>;

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // A new controller on `url`, not shown yet. Its closing reaches the delegate
  // through browserClosed(), its page and key changes through saveOpenTabs().
  virtual TabRef makeBrowser(const std::string& url) = 0;
  // Puts `tab` into the group of `beside`, right after it.
  virtual void addTab(const TabRef& tab, const TabRef& beside) = 0;
  // Puts `tab` in a group of its own at `frame`, centred when none. With
  // `autosave` that group's frame is saved whenever it changes.
  virtual void placeAlone(const TabRef& tab, const std::optional<Frame>& frame, bool autosave) = 0;
  // Whether an open group saves its frame.
  virtual bool autosaveTaken() const = 0;
  virtual std::optional<Frame> frameOf(const TabRef& tab) const = 0;
  virtual Frame workArea() const = 0;
  virtual int titleBarStep() const = 0;
  // Shows the tab's group, selects the tab, and makes the group key and front.
  virtual void present(const TabRef& tab) = 0;
  virtual bool visible(const TabRef& tab) const = 0;
  virtual bool anyVisible() const = 0;
  // The selected tab of the key group, if any.
  virtual TabRef keyTab() const = 0;
  // The selected tab of each group, front to back.
  virtual std::vector<TabRef> frontToBack() const = 0;
  // The tabs of the tab's group, in tab order.
  virtual std::vector<TabRef> groupOf(const TabRef& tab) const = 0;
  // Brings the app forward (activation ignoring other apps).
  virtual void activate() = 0;
};

}  // namespace qm::desktop

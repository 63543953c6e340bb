/*
 * Drives the app from launch to quit and decides which browser tab or window each request lands
 * in. Launch runs the setup steps in a fixed order, subscribes to the server and the status item
 * setting, and then restores the saved windows. Every new tab passes through openBrowser(), which
 * appends it to browsers_, so the back of that list is the newest and serves as the fallback
 * target. restoring_ and terminating_ hold back saveOpenTabs() while the set of tabs is
 * incomplete.
 */
#include "core/shell/app_delegate.h"

#include <algorithm>
#include <set>

#include "core/settings/app_settings.h"
#include "core/browser/app_url.h"
#include "core/browser/own_page.h"
#include "core/supervisor/server_controller.h"
#include "core/shell/open_tabs.h"

namespace qm::desktop {

AppDelegate::AppDelegate(Setup setup)
    : setup_(std::move(setup)),
      server_(*setup_.server),
      settings_(*setup_.settings),
      windows_(*setup_.windows) {}

AppDelegate::~AppDelegate() = default;

void AppDelegate::trace(std::string_view category, std::string_view message) const {
  if (setup_.steps.trace) setup_.steps.trace(category, message);
}

// ---- life ----

void AppDelegate::willFinishLaunching(bool launchedAsLoginItem) {
  step(setup_.steps.buildMenu);
  // didFinishLaunching() reads this to skip the import and the window restore, so this method has
  // to run first.
  launchedAsLoginItem_ = launchedAsLoginItem;
}

void AppDelegate::didFinishLaunching() {
  const Steps& s = setup_.steps;
  step(s.ensureDirectories);
  step(s.startDriver);
  step(s.warmUpLoginShell);
  if (!launchedAsLoginItem_) step(s.runLegacyImport);
  step(s.startServer);
  cancellables_.push_back(server_.subscribePhase([this](const ServerPhase& delivered) {
    // Deliveries can lag, so the refresh looks at the phase the server has now. The failure below
    // is taken from the delivered phase, so the restore offer is made even if the server has moved
    // on since.
    const auto kind = server_.phase().kind;
    if (kind == ServerPhase::Kind::running || kind == ServerPhase::Kind::external) {
      step(setup_.steps.refreshRepos);
    }
    if (delivered.kind == ServerPhase::Kind::failed && delivered.failure &&
        delivered.failure->kind == ServerFailure::Kind::damagedData) {
      step(setup_.steps.offerRestore);
    }
  }));
  cancellables_.push_back(settings_.showStatusItem.subscribe([this](const bool& show) {
    // Comparing the setting with what exists makes a repeated value harmless: no second controller
    // is built.
    if (show && !statusItem_) {
      statusItem_ = std::make_unique<StatusItemController>(server_, setup_.makeStatusView);
    } else if (!show && statusItem_) {
      statusItem_.reset();
    }
  }));
  // If a URL has already opened a tab by now, the saved windows are not restored. A start at login
  // also opens none.
  if (browsers_.empty() && !launchedAsLoginItem_) restoreWindows();
  step(s.startUpdates);
  step(s.runSelfTest);
  step(s.runReportScript);
}

void AppDelegate::quit() {
  // A second request while the server is still stopping quits at once instead of waiting.
  if (terminating_) {
    step(setup_.steps.quitNow);
    return;
  }
  // Has to come before the flag is set, since saveOpenTabs() returns early once terminating_ is
  // true. From then on, tabs closing during shutdown cannot shrink the saved list.
  saveOpenTabs();
  terminating_ = true;
  // The callback holds a copy of the step and not this, so it does not depend on the delegate
  // still existing.
  server_.stopForQuit([quitNow = setup_.steps.quitNow] {
    if (quitNow) quitNow();
  });
}

void AppDelegate::lastWindowClosed() {
  if (!settings_.keepRunningInBackground.get()) quit();
}

void AppDelegate::reopen() {
  if (!windows_.anyVisible()) {
    showSomeWindow();
    return;
  }
  if (auto front = frontBrowser()) windows_.present(front);
}

void AppDelegate::open(const std::vector<std::string>& urls) {
  for (const auto& url : urls) {
    const OpenAction action = openAction(url, server_.port());
    switch (action.kind) {
      case OpenAction::Kind::page: {
        TabRef target;
        const TabRef key = windows_.keyTab();
        // The key tab is used only if it is one of the browser tabs; otherwise the page joins the
        // newest one, or gets its own window when there is none.
        for (auto it = browsers_.rbegin(); it != browsers_.rend() && key; ++it) {
          if (*it == key) {
            target = *it;
            break;
          }
        }
        if (!target && !browsers_.empty()) target = browsers_.back();
        openBrowser(action.url, target);
        break;
      }
      case OpenAction::Kind::system:
        if (setup_.steps.openExternally) setup_.steps.openExternally(action.url);
        break;
      case OpenAction::Kind::dropped:
        trace("open", "dropped " + action.url);
        break;
    }
  }
  windows_.activate();
}

// ---- windows and tabs ----

TabRef AppDelegate::openBrowser(const std::optional<std::string>& url, TabRef tabbedWith) {
  const std::string page = url ? canonical(*url, server_.port()) : server_.baseURL();
  TabRef tab = windows_.makeBrowser(page);
  browsers_.push_back(tab);
  if (tabbedWith) {
    windows_.addTab(tab, tabbedWith);
  } else {
    std::optional<Frame> frame = savedFrame(settings_.defaults());
    bool autosave = false;
    if (!setup_.isolated) {
      // The first window to get autosave keeps the saved frame. Later ones are offset from the
      // newest visible window. An isolated run skips both and uses just the saved frame.
      if (!windows_.autosaveTaken()) {
        autosave = true;
      } else {
        // The new tab is already at the back of the list, so the search starts one before it;
        // otherwise it could be placed relative to itself.
        for (auto it = browsers_.rbegin() + 1; it != browsers_.rend(); ++it) {
          if (!windows_.visible(*it)) continue;
          if (const auto from = windows_.frameOf(*it)) {
            frame = cascade(*from, windows_.workArea(), windows_.titleBarStep());
          }
          break;
        }
      }
    }
    windows_.placeAlone(tab, frame, autosave);
  }
  windows_.present(tab);
  return tab;
}

void AppDelegate::browserClosed(const BrowserTab* tab) {
  // The tab is removed before the save, so it is not visited through browsers_ when the list is
  // written.
  std::erase_if(browsers_, [tab](const TabRef& b) { return b.get() == tab; });
  saveOpenTabs();
}

void AppDelegate::saveOpenTabs() {
  if (restoring_ || terminating_) return;
  std::vector<TabRef> visit = windows_.frontToBack();
  // The window order comes first and browsers_ adds tabs it did not list; seen drops the repeats.
  // With C in front and A and B sharing a window, the visit C, A, B, C writes the groups C and A,
  // B.
  visit.insert(visit.end(), browsers_.begin(), browsers_.end());
  std::set<const BrowserTab*> seen;
  TabGroups groups;
  for (const auto& tab : visit) {
    if (!tab || seen.contains(tab.get())) continue;
    const auto group = windows_.groupOf(tab);
    for (const auto& member : group) seen.insert(member.get());
    std::vector<std::string> urls;
    for (const auto& member : group) {
      if (auto url = member->currentURL()) urls.push_back(std::move(*url));
    }
    if (!urls.empty()) groups.push_back(std::move(urls));
  }
  writeOpenTabs(settings_.defaults(), groups);
}

void AppDelegate::restoreWindows() {
  const TabGroups groups = readOpenTabs(settings_.defaults());
  // A save during the loop would replace the stored list with a partly restored one. The flag is
  // cleared before the final save, which would otherwise be skipped too.
  restoring_ = true;
  if (groups.empty()) {
    openBrowser(std::nullopt);
  } else {
    for (const auto& group : groups) {
      // Each tab goes beside the one before it, so the group keeps its order.
      TabRef first;
      TabRef previous;
      for (const auto& text : group) {
        previous = openBrowser(restoredPage(text, server_.port()), previous);
        if (!first) first = previous;
      }
      // openBrowser() presents each tab as it is made, so the group's first tab is brought forward
      // again at the end.
      windows_.present(first);
    }
  }
  restoring_ = false;
  saveOpenTabs();
}

TabRef AppDelegate::frontBrowser() const {
  if (const TabRef key = windows_.keyTab()) {
    // The key tab may be something other than a browser tab, in which case the newest browser is
    // used.
    if (std::find(browsers_.begin(), browsers_.end(), key) != browsers_.end()) return key;
  }
  return browsers_.empty() ? nullptr : browsers_.back();
}

void AppDelegate::showSomeWindow() {
  if (!browsers_.empty()) {
    windows_.present(browsers_.back());
    return;
  }
  openBrowser(std::nullopt);
}

void AppDelegate::go(std::string_view path) {
  // The slash is added here, so path is passed without a leading one.
  const std::string url = server_.baseURL() + "/" + std::string(path);
  if (const TabRef front = frontBrowser()) {
    front->navigate(url);
    windows_.present(front);
  } else {
    openBrowser(url);
  }
  windows_.activate();
}

void AppDelegate::newBrowserWindow() { openBrowser(std::nullopt); }

// With no browser open, frontBrowser() is null and the new tab gets a window of its own.
void AppDelegate::newWindowForTab() { openBrowser(std::nullopt, frontBrowser()); }

void AppDelegate::openFromStatusItem() {
  windows_.activate();
  showSomeWindow();
}

}  // namespace qm::desktop

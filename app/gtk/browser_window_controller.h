#pragma once
// BrowserWindowController: one browser tab: a web view on a page of the local
// server, the status overlay over it and the find bar in its top end corner,
// all three in one GtkOverlay (the notebook page). PageState keeps it on its
// page while the server comes and goes; this class is its GTK side: the web
// view as a PageView, the engine's load, failure and process-end signals (a
// failed load never shows the engine's error page), the tab title, the menu's
// page actions and the state the automation endpoint reads.
//
// A tab is the "window" of the tabbed-window model: its title is the tab label
// and the toplevel's while it is the current tab; it is key while its toplevel
// is active and it is current. close() ends it: nothing is loaded, delivered or
// retried afterwards.
//
// GTK main thread only. It holds a reference on its page widget, so the view
// outlives the window it sits in until the delegate lets the controller go.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/browser/overlay_model.h"
#include "core/browser/page_state.h"
#include "core/shell/browser_windows.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitPolicyDecision WebKitPolicyDecision;
typedef struct _WebKitNavigationAction WebKitNavigationAction;
typedef struct _WebKitDownload WebKitDownload;
typedef struct _WebKitScriptDialog WebKitScriptDialog;
typedef struct _WebKitFileChooserRequest WebKitFileChooserRequest;

namespace qm::desktop {

class AppSettings;
class Desktop;
class FindBar;
struct NavigationDecision;
struct NavigationInput;
class ServerController;
class StatusOverlay;
class TestHooks;
class WebBridge;
class WebView;

class BrowserWindowController final : public BrowserTab,
                                      public std::enable_shared_from_this<BrowserWindowController> {
 public:
  struct Context {
    std::shared_ptr<Executor> executor;
    const WebBridge* bridge = nullptr;
    ServerController* server = nullptr;
    AppSettings* settings = nullptr;
    const TestHooks* hooks = nullptr;
    OverlayActions overlayActions;
    // One page-log record.
    std::function<void(const nlohmann::json&)> pageLog;
    std::chrono::nanoseconds pageTimeout = std::chrono::seconds(60);
    // The page's URL changed (the delegate saves the open tabs).
    std::function<void()> urlChanged;
    // The tab's title changed.
    std::function<void(BrowserWindowController&)> titleChanged;
    // Where addresses for other programs and the finished download's sound go.
    Desktop* desktop = nullptr;
    // Opens an own page (canonical) as a new tab beside this one.
    std::function<void(BrowserWindowController&, const std::string& url)> openTab;
    // The page closed its window: the tab ends (called from the loop, never
    // inside the engine's signal).
    std::function<void(BrowserWindowController&)> closeTab;
    // The home folder: its Downloads stands in when the desktop names no folder.
    std::filesystem::path home;
  };

  static std::shared_ptr<BrowserWindowController> create(const std::optional<std::string>& url,
                                                         Context context);
  ~BrowserWindowController() override;
  BrowserWindowController(const BrowserWindowController&) = delete;
  BrowserWindowController& operator=(const BrowserWindowController&) = delete;

  std::optional<std::string> currentURL() const override;
  void navigate(const std::string& url) override;

  // --- the page actions of the menu ---
  void reloadPage();
  void reloadPageFromOrigin();
  void goBack();
  void goForward();
  void goHome();

  // The tab leaves its window.
  void close();

  // The notebook page: the web view with the overlay and the find bar over it.
  GtkWidget* widget() const { return page_; }
  WebKitWebView* webView() const;
  WebView& web() const { return *web_; }
  FindBar& findBar() const { return *findBar_; }
  StatusOverlay& overlay() const { return *overlay_; }
  const PageState& state() const { return *state_; }
  // The document title without " · Quillmere"; "Quillmere" while there is none.
  const std::string& title() const { return title_; }
  bool isKey() const;
  DriverState driverState() const;
  // The toplevel holding the tab, if any.
  GtkWindow* window() const;
  // Where own downloads go: the desktop's Downloads folder, else home's.
  std::filesystem::path downloadsFolder() const;

  // The controller whose page `widget` is, if any.
  static BrowserWindowController* of(GtkWidget* widget);

 private:
  class EnginePage;
  BrowserWindowController(const std::optional<std::string>& url, Context context);
  void titleUpdated();

  // Navigation policy, downloads and page dialogs (browser_window_policy.cpp).
  void connectPolicy();
  bool decidePolicy(WebKitPolicyDecision* decision, int type);
  void decideNavigation(WebKitPolicyDecision* decision);
  void applyNavigation(WebKitPolicyDecision* decision, const NavigationInput& in,
                       const NavigationDecision& d);
  void decideNewWindow(WebKitNavigationAction* action);
  void decideResponse(WebKitPolicyDecision* decision);
  void mainLoadStarted();
  void pageClosed();
  void downloadStarted(WebKitDownload* download);
  bool runScriptDialog(WebKitScriptDialog* dialog);
  bool runFileChooser(WebKitFileChooserRequest* request);
  void trace(std::string_view category, std::string_view message) const;

  Context context_;
  std::unique_ptr<WebView> web_;
  std::unique_ptr<EnginePage> engine_;
  std::unique_ptr<FindBar> findBar_;
  std::unique_ptr<StatusOverlay> overlay_;
  std::unique_ptr<PageState> state_;
  GtkWidget* page_ = nullptr;
  std::string title_ = "Quillmere";
  bool closed_ = false;
};

}  // namespace qm::desktop

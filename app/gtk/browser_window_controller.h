#pragma once
// BrowserWindowController: one browser tab, a web view on a page of the local
// server, with the page bridge and a find bar over it. This stands in until the
// full browser window lands (overlay, retry): it loads its page once the server's phase is running
// or external, moves within a loaded page of ours by a history push, names its tab after the
// document title less " · Quillmere", and traces each committed load ("page", "committed <path>").
//
// GTK main thread only. It holds a reference on its page widget (an overlay of
// the web view and the find bar), so the view outlives the window it sits in
// until the delegate lets the controller go.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/published.h"
#include "core/shell/browser_windows.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWidget GtkWidget;

namespace qm::desktop {

class FindBar;
class ServerController;
class TestHooks;
class WebBridge;
class WebView;

class BrowserWindowController final : public BrowserTab,
                                      public std::enable_shared_from_this<BrowserWindowController> {
 public:
  struct Context {
    const WebBridge* bridge = nullptr;
    ServerController* server = nullptr;
    const TestHooks* hooks = nullptr;
    // The page's URL changed (the delegate saves the open tabs).
    std::function<void()> urlChanged;
    // The tab's title changed.
    std::function<void(BrowserWindowController&)> titleChanged;
  };

  static std::shared_ptr<BrowserWindowController> create(const std::string& url, Context context);
  ~BrowserWindowController() override;
  BrowserWindowController(const BrowserWindowController&) = delete;
  BrowserWindowController& operator=(const BrowserWindowController&) = delete;

  std::optional<std::string> currentURL() const override;
  void navigate(const std::string& url) override;

  // The notebook page: the web view with the find bar over it.
  GtkWidget* widget() const { return page_; }
  WebKitWebView* webView() const;
  WebView& web() const { return *web_; }
  FindBar& findBar() const { return *findBar_; }
  // The document title without " · Quillmere"; "Quillmere" while there is none.
  const std::string& title() const { return title_; }

  // The controller whose web view `widget` is, if any.
  static BrowserWindowController* of(GtkWidget* widget);
  // The text a window shows for a document title.
  static std::string windowTitle(const std::string& documentTitle);

 private:
  BrowserWindowController(const std::string& url, Context context);
  void watchPhase();
  bool serverReachable() const;
  void load();
  void committed();
  void titleUpdated();

  Context context_;
  std::unique_ptr<WebView> web_;
  std::unique_ptr<FindBar> findBar_;
  GtkWidget* page_ = nullptr;
  std::string target_;
  std::string title_ = "Quillmere";
  bool loadStarted_ = false;
  Subscription phase_;
};

}  // namespace qm::desktop

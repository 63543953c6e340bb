#pragma once
// WebView: one WebKitWebView of the app, made over the shared WebBridge with a
// content manager of its own, whose bridge messages it answers with the view's
// current address as the sender.
//
// Script results and snapshots arrive later; the wrapper's death cancels what
// is pending and drops its callbacks, and disconnects every handler it made on
// the view, so nothing reaches a dead owner. The view itself lives as long as
// GTK holds it (the wrapper keeps one reference until it dies).
//
// The window's parts set `signals` for the view's load, policy, dialog and
// close signals and for downloads the view started; an unset one leaves
// WebKit's default. GTK main thread only.
#include <cairo.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime/task.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GError GError;
typedef struct _GCancellable GCancellable;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitDownload WebKitDownload;
typedef struct _WebKitPolicyDecision WebKitPolicyDecision;
typedef struct _WebKitScriptDialog WebKitScriptDialog;
typedef struct _WebKitFileChooserRequest WebKitFileChooserRequest;
typedef struct _WebKitNavigationAction WebKitNavigationAction;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace qm::desktop {

class WebBridge;

// A script's outcome: its value as JSON text ("null" for undefined and for
// values JSON cannot hold), or the message of what it threw.
struct ScriptResult {
  bool ok = false;
  std::string json = "null";
  std::string error;
};

// An owned cairo surface.
using Surface = std::shared_ptr<cairo_surface_t>;

class WebView {
 public:
  struct Signals {
    // WebKitLoadEvent as an int: started, redirected, committed, finished.
    std::function<void(int event)> loadChanged;
    // Returns whether the failure was handled (no error page then).
    std::function<bool(const std::string& uri, const GError* error)> loadFailed;
    // WebKitPolicyDecisionType as an int; returns whether it was decided.
    std::function<bool(WebKitPolicyDecision* decision, int type)> decidePolicy;
    // A new view for a pop-up, or nothing.
    std::function<GtkWidget*(WebKitNavigationAction* action)> create;
    std::function<void()> close;
    // Returns whether the dialog is handled (kept and answered later).
    std::function<bool(WebKitScriptDialog* dialog)> scriptDialog;
    std::function<bool(WebKitFileChooserRequest* request)> runFileChooser;
    // WebKitWebProcessTerminationReason as an int.
    std::function<void(int reason)> processEnded;
    std::function<void(WebKitDownload* download)> download;
    std::function<void()> titleChanged;
    std::function<void()> uriChanged;
  };

  explicit WebView(const WebBridge& bridge);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // The wrapper of `view`, if it is one of ours and alive.
  static WebView* of(WebKitWebView* view);

  WebKitWebView* view() const { return view_; }
  GtkWidget* widget() const;
  Signals signals;

  // The view's address; nothing before its first load or after its web
  // process ended.
  std::optional<std::string> uri() const;

  // Runs `script` in the page's world of the main frame.
  void evaluate(const std::string& script, std::function<void(ScriptResult)> done);
  // Runs `script` in the main frame in a world of the app's own, whose objects
  // the page's scripts cannot replace: for answers the page must not forge.
  void evaluateApart(const std::string& script, std::function<void(ScriptResult)> done);
  // Calls `body` as an async function with `argumentsJson` (a JSON object) as
  // its named arguments; awaits the promise it returns.
  void callAsync(const std::string& body, const std::string& argumentsJson,
                 std::function<void(ScriptResult)> done);
  // The same in the app's own world.
  void callAsyncApart(const std::string& body, const std::string& argumentsJson,
                      std::function<void(ScriptResult)> done);
  // The visible area; nothing when it cannot be taken.
  void snapshot(std::function<void(std::optional<Surface>)> done);

  // The same, to co_await in a Task.
  CallbackAwaiter<ScriptResult> evaluate(const std::string& script);
  CallbackAwaiter<ScriptResult> evaluateApart(const std::string& script);
  CallbackAwaiter<ScriptResult> callAsync(const std::string& body,
                                          const std::string& argumentsJson);
  CallbackAwaiter<std::optional<Surface>> snapshot();

  // From the context: a download this view started.
  void downloadStarted(WebKitDownload* download);
  // Empty once the view is gone.
  std::weak_ptr<WebView*> weak() const { return alive_; }

 private:
  void answerMessage(void* value, void* reply);
  void callAsyncIn(const char* world, const std::string& body, const std::string& argumentsJson,
                   std::function<void(ScriptResult)> done);
  void evaluateIn(const char* world, const std::string& script,
                  std::function<void(ScriptResult)> done);
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  const WebBridge& bridge_;
  GCancellable* cancellable_ = nullptr;
  // Held by pending callbacks; gone once the wrapper is.
  std::shared_ptr<WebView*> alive_;
};

}  // namespace qm::desktop

#include "gtk/browser_window_controller.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "core/browser/page_text.h"
#include "core/supervisor/server_controller.h"
#include "core/platform/test_hooks.h"
#include "gtk/find_bar.h"
#include "gtk/load_failure_class.h"
#include "gtk/status_overlay.h"
#include "gtk/webview/web_view.h"

namespace qm::desktop {
namespace {

constexpr const char* kControllerKey = "qm-browser-controller";

std::string terminationReason(int reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "was ended by the app";
    default:
      return "ended";
  }
}

}  // namespace

// The engine's web view as the page state drives it. A new view loads a blank
// page at once so that its web process starts while the server does; that
// load is not the tab's page: until the page state's first load the view has
// no address and is not loading, and the warm-up's own load events never reach
// the page state. A load asked for while the warm-up still runs waits for it
// to settle, so no event of the blank page can be taken for the real one.
// While the blank page is the view's current history entry, a load replaces
// it (as the page's own location.replace) rather than adding one after it, so
// "Back" never leads to it.
class BrowserWindowController::EnginePage final : public PageView {
 public:
  static constexpr const char* kWarmUpURL = "about:blank";

  explicit EnginePage(WebView& web) : web_(web) {}
  std::optional<std::string> url() const override {
    if (blank_ || deferred_ || replacing_) return std::nullopt;
    auto url = web_.uri();
    if (onWarmUpPage_ && url == kWarmUpURL) return std::nullopt;
    return url;
  }
  bool loading() const override {
    if (deferred_ || replacing_) return true;
    return !blank_ && webkit_web_view_is_loading(web_.view());
  }
  void load(const std::string& url) override {
    blank_ = false;
    if (warming_) {
      deferred_ = url;
      return;
    }
    go(url);
  }
  void reload() override { webkit_web_view_reload(web_.view()); }
  void stop() override {
    deferred_.reset();
    replacing_ = false;
    webkit_web_view_stop_loading(web_.view());
  }
  void runScript(const std::string& script) override { web_.evaluate(script, [](ScriptResult) {}); }
  void setZoom(double zoom) override { webkit_web_view_set_zoom_level(web_.view(), zoom); }

  void warmUp() {
    warming_ = true;
    webkit_web_view_load_uri(web_.view(), kWarmUpURL);
  }
  // Whether the engine's load events are still the warm-up's.
  bool warming() const { return warming_; }
  // The warm-up finished (`shown`: the blank page is the current entry),
  // failed or lost its process: a load that waited goes. Returns whether one did.
  bool warmUpSettled(bool shown) {
    if (!warming_) return false;
    warming_ = false;
    onWarmUpPage_ = shown;
    auto url = std::exchange(deferred_, std::nullopt);
    if (url) go(*url);
    return url.has_value();
  }
  // A load of the tab's began, or failed before it could.
  void loadStarted() { replacing_ = false; }
  void committed() { onWarmUpPage_ = false; }

 private:
  void go(const std::string& url) {
    if (!onWarmUpPage_) {
      webkit_web_view_load_uri(web_.view(), url.c_str());
      return;
    }
    replacing_ = true;
    const std::string script =
        "location.replace(" +
        nlohmann::json(url).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
    // A blank page whose process is gone cannot run it: then an ordinary load.
    web_.evaluate(script, [this, url](ScriptResult result) {
      if (result.ok || !replacing_) return;
      replacing_ = false;
      webkit_web_view_load_uri(web_.view(), url.c_str());
    });
  }

  WebView& web_;
  bool blank_ = true;          // no load of the page state's yet
  bool warming_ = false;       // the warm-up's events are still to come
  bool onWarmUpPage_ = false;  // the blank page is the current history entry
  bool replacing_ = false;     // a replace asked of the blank page, its load not begun
  std::optional<std::string> deferred_;
};

std::shared_ptr<BrowserWindowController> BrowserWindowController::create(
    const std::optional<std::string>& url, Context context) {
  return std::shared_ptr<BrowserWindowController>(
      new BrowserWindowController(url, std::move(context)));
}

BrowserWindowController::BrowserWindowController(const std::optional<std::string>& url,
                                                 Context context)
    : context_(std::move(context)) {
  web_ = std::make_unique<WebView>(*context_.bridge);
  engine_ = std::make_unique<EnginePage>(*web_);
  findBar_ = std::make_unique<FindBar>(web_->view());
  OverlayActions actions = context_.overlayActions;
  actions.reloadPage = [this] { reloadPage(); };
  overlay_ = std::make_unique<StatusOverlay>(*context_.server, std::move(actions));
  page_ = gtk_overlay_new();
  g_object_ref_sink(page_);
  gtk_container_add(GTK_CONTAINER(page_), web_->widget());
  gtk_overlay_add_overlay(GTK_OVERLAY(page_), overlay_->widget());
  gtk_overlay_add_overlay(GTK_OVERLAY(page_), findBar_->widget());
  gtk_widget_show(web_->widget());
  g_object_set_data(G_OBJECT(page_), kControllerKey, this);
  gtk_widget_set_size_request(web_->widget(), 640, 400);

  PageState::Setup s;
  s.executor = context_.executor;
  s.server = context_.server;
  s.settings = context_.settings;
  s.view = engine_.get();
  s.showOverlay = [this](bool shown) { overlay_->setShown(shown); };
  s.showHalted = [this](bool halted) { overlay_->setHalted(halted); };
  s.trace = [hooks = context_.hooks](std::string_view c, std::string_view m) {
    if (hooks) hooks->trace(c, m);
  };
  s.pageLog = context_.pageLog;
  s.pageTimeout = context_.pageTimeout;
  state_ = std::make_unique<PageState>(std::move(s), url);

  web_->signals.loadChanged = [this](int event) {
    if (engine_->warming()) {
      if (event == WEBKIT_LOAD_FINISHED) engine_->warmUpSettled(true);
      return;
    }
    if (event == WEBKIT_LOAD_STARTED) engine_->loadStarted();
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED) mainLoadStarted();
    if (event == WEBKIT_LOAD_COMMITTED) {
      engine_->committed();
      state_->committed();
    }
  };
  web_->signals.loadFailed = [this](const std::string& uri, const GError* error) {
    if (engine_->warming()) {
      engine_->warmUpSettled(false);
      return true;
    }
    engine_->loadStarted();
    state_->failed(classifyLoadFailure(error, uri));
    return true;  // never the engine's own error page
  };
  web_->signals.processEnded = [this](int reason) {
    // The warm-up's process ending loses no page; a load that waited for it
    // starts a new one.
    if (engine_->warmUpSettled(false)) return;
    state_->processEnded(terminationReason(reason));
  };
  web_->signals.titleChanged = [this] { titleUpdated(); };
  web_->signals.uriChanged = [this] {
    // The warm-up's blank address is no page of the tab's to save.
    if (context_.urlChanged && !closed_ && engine_->url()) context_.urlChanged();
  };
  connectPolicy();
  engine_->warmUp();
}

BrowserWindowController::~BrowserWindowController() {
  close();
  g_object_set_data(G_OBJECT(page_), kControllerKey, nullptr);
  state_.reset();
  findBar_.reset();
  overlay_.reset();
  engine_.reset();
  web_.reset();
  // A page still in a notebook is destroyed with its window; ours is only a reference.
  g_object_unref(page_);
}

void BrowserWindowController::close() {
  if (closed_) return;
  closed_ = true;
  state_->close();
}

WebKitWebView* BrowserWindowController::webView() const { return web_->view(); }

BrowserWindowController* BrowserWindowController::of(GtkWidget* widget) {
  if (!widget) return nullptr;
  return static_cast<BrowserWindowController*>(g_object_get_data(G_OBJECT(widget), kControllerKey));
}

std::optional<std::string> BrowserWindowController::currentURL() const {
  return state_->currentURL();
}

void BrowserWindowController::navigate(const std::string& url) { state_->navigate(url); }

void BrowserWindowController::reloadPage() { state_->reloadPage(); }

void BrowserWindowController::reloadPageFromOrigin() {
  webkit_web_view_reload_bypass_cache(webView());
}

void BrowserWindowController::goBack() { webkit_web_view_go_back(webView()); }

void BrowserWindowController::goForward() { webkit_web_view_go_forward(webView()); }

void BrowserWindowController::goHome() { navigate(context_.server->baseURL()); }

bool BrowserWindowController::isKey() const {
  GtkWidget* top = gtk_widget_get_toplevel(page_);
  if (!GTK_IS_WINDOW(top) || !gtk_window_is_active(GTK_WINDOW(top))) return false;
  GtkWidget* parent = gtk_widget_get_parent(page_);
  if (!parent || !GTK_IS_NOTEBOOK(parent)) return true;
  GtkNotebook* notebook = GTK_NOTEBOOK(parent);
  return gtk_notebook_get_nth_page(notebook, gtk_notebook_get_current_page(notebook)) == page_;
}

DriverState BrowserWindowController::driverState() const {
  DriverState s = state_->driverState();
  GtkWidget* top = gtk_widget_get_toplevel(page_);
  const bool inWindow = GTK_IS_WINDOW(top);
  s.title = inWindow ? title_ : "";
  s.isKey = isKey();
  if (inWindow) {
    if (GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(top))) {
      s.firstResponder = G_OBJECT_TYPE_NAME(focus);
    }
  }
  s.zoom = webkit_web_view_get_zoom_level(webView());
  return s;
}

void BrowserWindowController::titleUpdated() {
  if (closed_) return;
  const char* t = webkit_web_view_get_title(webView());
  title_ = clean_title(t ? std::optional<std::string_view>(t) : std::nullopt);
  if (context_.titleChanged) context_.titleChanged(*this);
}

}  // namespace qm::desktop

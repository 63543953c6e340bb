#include "gtk/browser_window_controller.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "core/browser/own_page.h"
#include "core/browser/url_text.h"
#include "core/server_controller.h"
#include "core/test_hooks.h"
#include "gtk/find_bar.h"
#include "gtk/webview/web_view.h"

namespace qm::desktop {
namespace {

constexpr const char* kControllerKey = "qm-browser-controller";
constexpr std::string_view kTitleSuffix = " \u00b7 Quillmere";

bool isWebURL(std::string_view url) {
  const auto parsed = UrlText::parse(url);
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https");
}

}  // namespace

std::shared_ptr<BrowserWindowController> BrowserWindowController::create(const std::string& url,
                                                                         Context context) {
  std::shared_ptr<BrowserWindowController> controller(
      new BrowserWindowController(url, std::move(context)));
  controller->watchPhase();
  return controller;
}

BrowserWindowController::BrowserWindowController(const std::string& url, Context context)
    : context_(std::move(context)), target_(canonical(url, context_.server->port())) {
  web_ = std::make_unique<WebView>(*context_.bridge);
  findBar_ = std::make_unique<FindBar>(web_->view());
  page_ = gtk_overlay_new();
  g_object_ref_sink(page_);
  gtk_container_add(GTK_CONTAINER(page_), web_->widget());
  gtk_overlay_add_overlay(GTK_OVERLAY(page_), findBar_->widget());
  gtk_widget_show(web_->widget());
  g_object_set_data(G_OBJECT(page_), kControllerKey, this);
  gtk_widget_set_size_request(web_->widget(), 640, 400);
  web_->signals.loadChanged = [this](int event) {
    if (event == WEBKIT_LOAD_COMMITTED) committed();
  };
  web_->signals.titleChanged = [this] { titleUpdated(); };
  web_->signals.uriChanged = [this] {
    if (context_.urlChanged) context_.urlChanged();
  };
}

BrowserWindowController::~BrowserWindowController() {
  g_object_set_data(G_OBJECT(page_), kControllerKey, nullptr);
  findBar_.reset();
  web_.reset();
  // A page still in a notebook is destroyed with its window; ours is only a reference.
  g_object_unref(page_);
}

WebKitWebView* BrowserWindowController::webView() const { return web_->view(); }

void BrowserWindowController::watchPhase() {
  std::weak_ptr<BrowserWindowController> weak = weak_from_this();
  phase_ = context_.server->subscribePhase([weak](const ServerPhase&) {
    auto self = weak.lock();
    if (self && !self->loadStarted_ && self->serverReachable()) self->load();
  });
}

bool BrowserWindowController::serverReachable() const {
  const auto kind = context_.server->phase().kind;
  return kind == ServerPhase::Kind::running || kind == ServerPhase::Kind::external;
}

BrowserWindowController* BrowserWindowController::of(GtkWidget* widget) {
  if (!widget) return nullptr;
  return static_cast<BrowserWindowController*>(g_object_get_data(G_OBJECT(widget), kControllerKey));
}

std::string BrowserWindowController::windowTitle(const std::string& documentTitle) {
  std::string title = documentTitle;
  if (title.ends_with(kTitleSuffix)) title.resize(title.size() - kTitleSuffix.size());
  return title.empty() ? "Quillmere" : title;
}

std::optional<std::string> BrowserWindowController::currentURL() const {
  if (const char* uri = webkit_web_view_get_uri(webView()); uri && isWebURL(uri))
    return std::string(uri);
  return target_;
}

void BrowserWindowController::navigate(const std::string& url) {
  target_ = canonical(url, context_.server->port());
  const char* uri = webkit_web_view_get_uri(webView());
  const std::int64_t port = context_.server->port();
  if (loadStarted_ && uri && is_internal(uri, port) && is_internal(target_, port)) {
    // Within the page: its router follows a history push and a popstate.
    const auto parsed = UrlText::parse(target_);
    std::string place = parsed->path.empty() ? "/" : parsed->path;
    if (parsed->query) place += "?" + *parsed->query;
    if (parsed->fragment) place += "#" + *parsed->fragment;
    const std::string script =
        "history.pushState(null, '', " +
        nlohmann::json(place).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
        "); dispatchEvent(new PopStateEvent('popstate', {state: null}));";
    webkit_web_view_evaluate_javascript(webView(), script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    return;
  }
  if (serverReachable()) load();
}

void BrowserWindowController::load() {
  loadStarted_ = true;
  webkit_web_view_load_uri(webView(), target_.c_str());
}

void BrowserWindowController::committed() {
  const char* uri = webkit_web_view_get_uri(webView());
  const auto parsed = uri ? UrlText::parse(uri) : std::nullopt;
  const std::string path = parsed ? (parsed->path.empty() ? "/" : parsed->path) : "";
  context_.hooks->trace("page", "committed " + path);
}

void BrowserWindowController::titleUpdated() {
  const char* t = webkit_web_view_get_title(webView());
  title_ = windowTitle(t ? t : "");
  if (context_.titleChanged) context_.titleChanged(*this);
}

}  // namespace qm::desktop

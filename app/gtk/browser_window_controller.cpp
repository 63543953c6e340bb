#include "gtk/browser_window_controller.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "core/browser/own_page.h"
#include "core/browser/url_text.h"
#include "core/server_controller.h"
#include "core/test_hooks.h"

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
  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context_.web));
  g_object_ref_sink(view_);
  g_object_set_data(G_OBJECT(view_), kControllerKey, this);
  gtk_widget_set_size_request(GTK_WIDGET(view_), 640, 400);
  g_signal_connect(view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     if (event == WEBKIT_LOAD_COMMITTED) {
                       static_cast<BrowserWindowController*>(self)->committed();
                     }
                   }),
                   this);
  g_signal_connect(view_, "notify::title", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                     static_cast<BrowserWindowController*>(self)->titleUpdated();
                   }),
                   this);
  g_signal_connect(view_, "notify::uri", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                     auto* c = static_cast<BrowserWindowController*>(self);
                     if (c->context_.urlChanged) c->context_.urlChanged();
                   }),
                   this);
}

BrowserWindowController::~BrowserWindowController() {
  g_signal_handlers_disconnect_by_data(view_, this);
  g_object_set_data(G_OBJECT(view_), kControllerKey, nullptr);
  // A view still in a notebook is destroyed with its window; ours is only a reference.
  g_object_unref(view_);
}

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

GtkWidget* BrowserWindowController::widget() const { return GTK_WIDGET(view_); }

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
  if (const char* uri = webkit_web_view_get_uri(view_); uri && isWebURL(uri))
    return std::string(uri);
  return target_;
}

void BrowserWindowController::navigate(const std::string& url) {
  target_ = canonical(url, context_.server->port());
  const char* uri = webkit_web_view_get_uri(view_);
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
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    return;
  }
  if (serverReachable()) load();
}

void BrowserWindowController::load() {
  loadStarted_ = true;
  webkit_web_view_load_uri(view_, target_.c_str());
}

void BrowserWindowController::committed() {
  const char* uri = webkit_web_view_get_uri(view_);
  const auto parsed = uri ? UrlText::parse(uri) : std::nullopt;
  const std::string path = parsed ? (parsed->path.empty() ? "/" : parsed->path) : "";
  context_.hooks->trace("page", "committed " + path);
}

void BrowserWindowController::titleUpdated() {
  const char* t = webkit_web_view_get_title(view_);
  title_ = windowTitle(t ? t : "");
  if (context_.titleChanged) context_.titleChanged(*this);
}

}  // namespace qm::desktop

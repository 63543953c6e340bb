/*
 * Builds the WebKit context that the app's views share and gives each view its content manager and
 * settings. Page messages come back through dispatch, which settles whether a sender may be named
 * before the dispatcher sees the body. Loads noted by noteLoad wait in a short list until the
 * context reports a download, when ownerOf uses them to find the view. The views hold this object
 * by reference, so it must outlive them.
 */
#include "gtk/webview/web_bridge.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/bridge/bridge_script.h"
#include "core/bridge/user_agent.h"
#include "core/platform/paths.h"
#include "gtk/webview/web_view.h"

namespace qm::desktop {

WebBridge::Setup WebBridge::foldersOf(const Paths& paths) {
  Setup setup;
  setup.dataFolder = paths.appSupport() / "webkit";
  setup.cacheFolder = paths.caches() / "webkit";
  return setup;
}

// setup_ is declared before the members built from it, so they read the stored value; the
// parameter has been moved from by then.
WebBridge::WebBridge(Setup setup)
    : setup_(std::move(setup)),
      dispatcher_(setup_.ports),
      pageScript_(bridge::page_script(setup_.version)),
      relayScript_(bridge::relay_script()) {
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", setup_.dataFolder.c_str(),
                                      "base-cache-directory", setup_.cacheFolder.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // The handler gets a raw pointer to this object, so its id is kept for the destructor, which
  // disconnects it before giving up the context.
  downloads_ = g_signal_connect(
      context_, "download-started",
      G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer self) {
        if (WebView* view = static_cast<const WebBridge*>(self)->ownerOf(download)) {
          view->downloadStarted(download);
        } else {
          webkit_download_cancel(download);
        }
      }),
      this);
}

// Keeps the newest 16 entries: a 17th pushes out the oldest. The handle is weak, so an entry does
// not keep a view's wrapper alive.
void WebBridge::noteLoad(const std::string& uri, const WebView& view) const {
  constexpr std::size_t kKept = 16;
  expected_.emplace_back(uri, view.weak());
  while (expected_.size() > kKept) expected_.pop_front();
}

WebView* WebBridge::ownerOf(WebKitDownload* download) const {
  std::vector<std::string> addresses;
  if (WebKitURIRequest* request = webkit_download_get_request(download)) {
    if (const char* uri = webkit_uri_request_get_uri(request)) addresses.emplace_back(uri);
  }
  if (WebKitURIResponse* response = webkit_download_get_response(download)) {
    if (const char* uri = webkit_uri_response_get_uri(response)) addresses.emplace_back(uri);
  }
  // The expectation is used up either way.
  WebView* expected = nullptr;
  const auto match = std::find_if(expected_.begin(), expected_.end(), [&](const auto& e) {
    return std::find(addresses.begin(), addresses.end(), e.first) != addresses.end();
  });
  if (match != expected_.end()) {
    if (auto alive = match->second.lock()) expected = *alive;
    expected_.erase(match);
  }
  // The view named by the engine wins over the expectation. of() gives null for no view or one
  // without a wrapper, and the expectation, itself possibly null, is then the answer.
  if (WebView* named = WebView::of(webkit_download_get_web_view(download))) return named;
  return expected;
}

WebBridge::~WebBridge() {
  g_signal_handler_disconnect(context_, downloads_);
  g_object_unref(context_);
}

WebKitUserContentManager* WebBridge::makeContentManager() const {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  const std::string world(bridge::kWorldName);
  const std::string name(bridge::kHandlerName);
  // A null world means the page's own. The two null lists set no address patterns, so the scripts
  // are not limited to certain addresses.
  auto add = [manager](const std::string& source, const char* inWorld) {
    WebKitUserScript* script =
        inWorld
            ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, inWorld,
                                               nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  };
  // The relay shares its world with the message handler registered below; page scripts run in
  // another world and do not see that handler.
  add(relayScript_, world.c_str());
  add(pageScript_, nullptr);
  for (const auto& extra : setup_.extraScripts) add(extra, nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, name.c_str(),
                                                                         world.c_str());
  return manager;
}

WebKitSettings* WebBridge::makeSettings() const {
  WebKitSettings* settings = webkit_settings_new();
  const std::string version = bridge::user_agent_version(setup_.version);
  webkit_settings_set_user_agent_with_application_details(settings, "Quillmere", version.c_str());
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_enable_fullscreen(settings, TRUE);
  return settings;
}

BridgeDispatcher::Reply WebBridge::dispatch(const std::optional<std::string>& viewUri,
                                            const std::string& envelopeJson) const {
  // Text that is not JSON parses to a discarded value without throwing; like other non-objects it
  // reaches the dispatcher as no sender and a null body. An object's body is passed on even when
  // its sender is withheld.
  const nlohmann::json envelope = nlohmann::json::parse(envelopeJson, nullptr, false);
  std::optional<std::string> sender;
  nlohmann::json body;
  if (envelope.is_object()) {
    const auto url = envelope.find("url");
    const auto loaded = envelope.find("loaded");
    if (url != envelope.end() && url->is_string() && loaded != envelope.end() &&
        loaded->is_string() && dispatcher_.trusted(loaded->get_ref<const std::string&>()) &&
        viewUri && dispatcher_.trusted(*viewUri)) {
      sender = url->get<std::string>();
    }
    if (const auto b = envelope.find("body"); b != envelope.end()) body = *b;
  }
  return dispatcher_.handle(sender, body);
}

}  // namespace qm::desktop

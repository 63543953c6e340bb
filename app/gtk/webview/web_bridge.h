#pragma once
// WebBridge: what every web view of the app shares. The one WebKitWebContext
// (its data under Paths.appSupport/webkit, its cache under Paths.caches/webkit,
// so local storage and cookies outlive the run and stay in an isolated folder),
// the user agent naming the app ("… Quillmere/<version>", see user_agent.h), the page bridge's
// scripts and the dispatcher that answers its messages.
//
// Each view gets a content manager of its own (makeContentManager): the
// handler then knows which view a message came from, which WebKit's message
// itself never tells. The scripts are decided once, when the bridge is made:
// the bridge's two, then the extra page scripts given (the automation
// endpoint's and the self-test's), all at document start in top frames only.
//
// The context's downloads go to the view that started them (WebView's signals):
// the one the engine names, else the one that last let a load of that address
// go (noteLoad), since the engine may start a download before it names its
// view; a download no view owns is cancelled, as the engine's own handling
// would save it beside, or over, the person's files.
// Made once per process, on the GTK main thread, and kept until it ends.
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/bridge/bridge_dispatcher.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitSettings WebKitSettings;
typedef struct _WebKitDownload WebKitDownload;

namespace qm::desktop {

class Paths;
class WebView;

class WebBridge {
 public:
  struct Setup {
    // Where the context keeps its data and cache.
    std::filesystem::path dataFolder;
    std::filesystem::path cacheFolder;
    std::string version;
    std::vector<std::string> extraScripts;
    BridgeDispatcher::Ports ports;
  };
  explicit WebBridge(Setup setup);
  ~WebBridge();
  WebBridge(const WebBridge&) = delete;
  WebBridge& operator=(const WebBridge&) = delete;

  // The data and cache folders of the app's context.
  static Setup foldersOf(const Paths& paths);

  WebKitWebContext* context() const { return context_; }
  // A new manager holding the scripts and the handler (full reference).
  WebKitUserContentManager* makeContentManager() const;
  // New settings for one view (full reference).
  WebKitSettings* makeSettings() const;
  // The handler's answer to the relay's message `envelopeJson` ({ url,
  // loaded, body }) from a view at `viewUri`. The sender is the document's
  // address the relay read, and counts only while the address it was loaded
  // from and the view's own are trusted too: a page served under
  // /workstream-files/ may push "/" into its history, and during a load the
  // view already names the address it is going to while the old document may
  // still post.
  BridgeDispatcher::Reply dispatch(const std::optional<std::string>& viewUri,
                                   const std::string& envelopeJson) const;

  // `view` let a load of `uri` go, or turned its response into a download: a
  // download of that address is the view's.
  void noteLoad(const std::string& uri, const WebView& view) const;

 private:
  // The view of a download the engine starts (nothing: no view owns it).
  WebView* ownerOf(WebKitDownload* download) const;

  Setup setup_;
  WebKitWebContext* context_ = nullptr;
  unsigned long downloads_ = 0;  // the "download-started" handler
  // The last loads let go, oldest first; a few at most.
  mutable std::deque<std::pair<std::string, std::weak_ptr<WebView*>>> expected_;
  BridgeDispatcher dispatcher_;
  std::string pageScript_, relayScript_;
};

}  // namespace qm::desktop

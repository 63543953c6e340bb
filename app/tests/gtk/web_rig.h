#pragma once
// The window tests' rig for pages: the fixture front-end on a stub at the
// "server port", an outside site on a second stub, a page bridge whose effects
// are recorded (the clipboard is the real one, the page log a real file), and
// windows holding one web view each. Everything waits on the real loop.
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/app_info.h"
#include "core/bridge/page_log.h"
#include "core/runtime/executor.h"
#include "gtk/webview/web_bridge.h"
#include "gtk/webview/web_view.h"
#include "support/temp_dir.h"
#include "tests/support/run_until.h"
#include "tests/support/stub_server.h"

namespace qm::desktop::testing {

std::filesystem::path fixtureFolder();
std::filesystem::path outsideFolder();

// One top-level window with a web view that records its loads.
struct PageWindow {
  GtkWidget* window = nullptr;
  std::unique_ptr<WebView> web;
  int finished = 0;   // loads finished
  int committed = 0;  // loads committed
  ~PageWindow();
};

class WebRig {
 public:
  explicit WebRig(std::string version = std::string(AppInfo::version));
  ~WebRig();

  qm::testing::TempDir dir;
  std::shared_ptr<Executor> executor;
  std::unique_ptr<StubServer> outside;
  std::unique_ptr<StubServer> site;  // the "server port"
  std::unique_ptr<PageLog> log;
  std::unique_ptr<WebBridge> bridge;

  std::vector<std::string> copied;
  int settingsShown = 0;
  std::vector<SteadyTime> reportsShown;

  std::unique_ptr<PageWindow> open(const std::string& url);
  // Loads `url` and waits until it finished.
  bool load(PageWindow& page, const std::string& url);
  ScriptResult eval(WebView& web, const std::string& script);
  // Runs `body` as an async function (await allowed) and waits for its value.
  ScriptResult call(WebView& web, const std::string& body);
  std::string logText() const;
};

}  // namespace qm::desktop::testing

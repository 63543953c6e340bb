/*
 * Builds the surroundings of a page in the order their parts depend on each other: the outside
 * stub first, because its port goes into the config script the site serves, then the site, because
 * its port goes to the bridge, and the bridge last. Loads and scripts answer through callbacks, so
 * the methods that start one run the loop until a counter or an optional in their own scope shows
 * the answer. Pages opened here use the rig's bridge and must be gone before the rig.
 */
#include "tests/gtk/web_rig.h"

#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "gtk/glib_executor.h"
#include "gtk/gtk_shell_ui.h"

namespace qm::desktop::testing {

std::filesystem::path fixtureFolder() { return QM_FIXTURES "/front-end"; }
std::filesystem::path outsideFolder() { return QM_FIXTURES "/outside"; }

// The wrapper goes first, while the window that holds its widget still stands.
PageWindow::~PageWindow() {
  web.reset();
  if (window) gtk_widget_destroy(window);
}

WebRig::WebRig(std::string version) {
  executor = GlibExecutor::create();
  outside = std::make_unique<StubServer>(
      outsideFolder(), [](const StubRequest& r) -> std::optional<StubResponse> {
        // A prefix test, so "/frame" and "/frame.html" get the same document.
        if (r.path.starts_with("/frame")) {
          return StubResponse{200,
                              "text/html; charset=utf-8",
                              qm::testing::read_file(outsideFolder() / "frame.html"),
                              {}};
        }
        return std::nullopt;
      });
  const std::string outsideOrigin = "http://127.0.0.1:" + std::to_string(outside->port());
  // The origin is captured by value, since the handler is still called after this constructor and
  // its locals are gone.
  site = std::make_unique<StubServer>(
      fixtureFolder(), [outsideOrigin](const StubRequest& r) -> std::optional<StubResponse> {
        if (r.path.starts_with("/assets/fixture-config.js")) {
          return StubResponse{
              200,
              "text/javascript; charset=utf-8",
              "window.fixtureConfig = { outsideOrigin: \"" + outsideOrigin + "\" };\n",
              {}};
        }
        return std::nullopt;
      });
  log = std::make_unique<PageLog>(dir / "logs", executor);

  WebBridge::Setup setup;
  setup.dataFolder = dir / "support/webkit";
  setup.cacheFolder = dir / "caches/webkit";
  setup.version = std::move(version);
  BridgeDispatcher::Ports& ports = setup.ports;
  ports.executor = executor;
  const std::int64_t port = site->port();
  ports.serverPort = [port] { return port; };
  // This port and the ones below hold a pointer to the rig, so the bridge must not outlive the
  // members they write to.
  ports.copy = [this](const std::string& text) {
    copied.push_back(text);
    GtkShellUi().copyText(text);
  };
  ports.showSettings = [this] { ++settingsShown; };
  ports.showReportProblem = [this] { reportsShown.push_back(std::chrono::steady_clock::now()); };
  ports.appendPageLog = [this](const nlohmann::json& body) { log->append(body); };
  bridge = std::make_unique<WebBridge>(std::move(setup));
}

// Needed because of the member order: copied and reportsShown are declared after the bridge and
// would by default be destroyed before it, while its ports still refer to them.
WebRig::~WebRig() {
  bridge.reset();
  site.reset();
  outside.reset();
}

std::unique_ptr<PageWindow> WebRig::open(const std::string& url) {
  auto page = std::make_unique<PageWindow>();
  page->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(page->window), 900, 700);
  page->web = std::make_unique<WebView>(*bridge);
  gtk_container_add(GTK_CONTAINER(page->window), page->web->widget());
  // The handler keeps the plain address, which stays valid when the unique_ptr is returned,
  // because the PageWindow itself does not move.
  PageWindow* p = page.get();
  page->web->signals.loadChanged = [p](int event) {
    if (event == WEBKIT_LOAD_FINISHED) ++p->finished;
    if (event == WEBKIT_LOAD_COMMITTED) ++p->committed;
  };
  gtk_widget_show_all(page->window);
  if (!url.empty() && !load(*page, url)) return nullptr;
  return page;
}

bool WebRig::load(PageWindow& page, const std::string& url) {
  // The count is compared, not reset, so earlier loads cannot satisfy the wait: after two loads
  // this waits for a third.
  const int before = page.finished;
  webkit_web_view_load_uri(page.web->view(), url.c_str());
  return run_until([&] { return page.finished > before; });
}

ScriptResult WebRig::eval(WebView& web, const std::string& script) {
  std::optional<ScriptResult> result;
  web.evaluate(script, [&](ScriptResult r) { result = std::move(r); });
  run_until([&] { return result.has_value(); });
  // If no answer came in time the caller gets a failed result whose JSON is still valid, so it can
  // be parsed like any other.
  return result.value_or(ScriptResult{false, "null", "no answer"});
}

ScriptResult WebRig::call(WebView& web, const std::string& body) {
  std::optional<ScriptResult> result;
  web.callAsync(body, "{}", [&](ScriptResult r) { result = std::move(r); });
  run_until([&] { return result.has_value(); });
  return result.value_or(ScriptResult{false, "null", "no answer"});
}

std::string WebRig::logText() const {
  std::error_code ec;
  if (!std::filesystem::exists(log->file(), ec)) return "";
  return qm::testing::read_file(log->file());
}

}  // namespace qm::desktop::testing

/*
 * Connects the problem report to the running app. The constructor gives ReportProblem its codec,
 * uploader, log reader and page snapshots; open() prepares the report and then shows a window that
 * is made once and afterwards only hidden. For isolated runs, runScript() plays commands through
 * ports that lead back to the same open(), to the window pictures and to a search of the menu
 * model. The coroutines can be suspended while the user acts, so they look at window_ again after
 * waiting.
 */
#include "gtk/report_host.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/platform/app_info.h"
#include "core/report/recent_log.h"
#include "core/report/report_problem.h"
#include "core/report/report_script.h"
#include "core/report/report_site.h"
#include "core/shell/app_delegate.h"
#include "core/platform/test_hooks.h"
#include "gtk/browser_window_controller.h"
#include "gtk/pixbuf_codec.h"
#include "gtk/report_window.h"
#include "gtk/snapshot.h"
#include "gtk/soup_report_uploader.h"
#include "gtk/webview/web_view.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;

// Copies a string attribute of a menu item and frees GLib's buffer. The result is empty when the
// attribute is missing or is not a string.
std::optional<std::string> attribute(GMenuModel* model, int i, const char* name) {
  char* value = nullptr;
  if (!g_menu_model_get_item_attribute(model, i, name, "s", &value)) return std::nullopt;
  std::string out = value;
  g_free(value);
  return out;
}

// Whether `menu` or one of its sections has an item labelled `title`.
bool hasItem(GMenuModel* menu, const std::string& title) {
  for (int i = 0; i < g_menu_model_get_n_items(menu); ++i) {
    if (attribute(menu, i, G_MENU_ATTRIBUTE_LABEL) == title) return true;
    // Sections are searched recursively, submenus are not. The link is a new reference, released
    // before either outcome is returned.
    if (GMenuModel* section = g_menu_model_get_item_link(menu, i, G_MENU_LINK_SECTION)) {
      const bool found = hasItem(section, title);
      g_object_unref(section);
      if (found) return true;
    }
  }
  return false;
}

// The submenu labelled `title` in `menu` or its sections (a new reference), or null.
GMenuModel* submenu(GMenuModel* menu, const std::string& title) {
  for (int i = 0; i < g_menu_model_get_n_items(menu); ++i) {
    if (attribute(menu, i, G_MENU_ATTRIBUTE_LABEL) == title) {
      // The caller receives this reference and must unref it. A matching label without a submenu
      // doesn't end the search.
      if (GMenuModel* sub = g_menu_model_get_item_link(menu, i, G_MENU_LINK_SUBMENU)) return sub;
    }
    if (GMenuModel* section = g_menu_model_get_item_link(menu, i, G_MENU_LINK_SECTION)) {
      GMenuModel* found = submenu(section, title);
      // Dropping the section is fine even when something was found, because `found` carries its
      // own reference.
      g_object_unref(section);
      if (found) return found;
    }
  }
  return nullptr;
}

void setPreferDark(bool on) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", on ? TRUE : FALSE,
               nullptr);
}

bool preferDark() {
  gboolean on = FALSE;
  // GObject writes a gboolean, which is an int, so a C++ bool must not be passed here.
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &on, nullptr);
  return on;
}

}  // namespace

// Fills the defaults into setup_ first and then builds the report on pointers into this object.
// The codec and setup_ are declared before report_, so they are destroyed after it.
ReportHost::ReportHost(Setup setup)
    : setup_(std::move(setup)), codec_(std::make_unique<PixbufCodec>()) {
  if (!setup_.uploader) setup_.uploader = std::make_unique<SoupReportUploader>();
  const TestHooks* hooks = setup_.hooks;
  if (!setup_.siteUrl) {
    setup_.siteUrl = [hooks] { return reportSiteUrl(*hooks, build::kReportSiteUrl); };
  }
  ReportProblem::Setup r;
  r.executor = setup_.executor;
  r.codec = codec_.get();
  r.uploader = setup_.uploader.get();
  r.store = setup_.store;
  r.siteUrl = setup_.siteUrl;
  r.recentLog = [server = setup_.serverLog, page = setup_.pageLog] {
    return recentLog(server, page);
  };
  r.appText = reportAppText(AppInfo::version, AppInfo::build);
  r.osText = reportOsText(kernelRelease());
  r.userAgent = reportUserAgent(AppInfo::version);
  r.snapshotPage = [](const TabRef& tab, std::function<void(ImageRef)> done) {
    // A null tab, or one that is not a GTK browser window, ends in a null controller. `done` is
    // still called, with no image, so the report is not left waiting.
    auto* controller = dynamic_cast<BrowserWindowController*>(tab.get());
    if (!controller) {
      done(nullptr);
      return;
    }
    // The snapshot arrives later, so the callback keeps its own copy of `done`.
    controller->web().snapshot([done](std::optional<Surface> surface) {
      done(surface ? PixbufCodec::fromSurface(surface->get()) : nullptr);
    });
  };
  report_ = std::make_unique<ReportProblem>(std::move(r));
  // Hides without destroying, so the next open() shows the same window again.
  report_->close = [this] {
    if (window_) window_->hide();
  };
}

ReportHost::~ReportHost() = default;

Task<void> ReportHost::open(TabRef capturing) {
  co_await report_->prepare(capturing);
  // Tested after the wait, not before it: another open() may have made the window meanwhile.
  // Nothing suspends between this test and the assignment, so there is never a second window.
  if (!window_) {
    window_ = std::make_unique<ReportWindow>(
        ReportWindow::Setup{setup_.executor, report_.get(), setup_.app, {}});
  }
  window_->present();
}

Task<TabRef> ReportHost::loadedPage() {
  auto firstTab = [this]() -> TabRef {
    if (!setup_.delegate || setup_.delegate->browsers().empty()) return nullptr;
    return setup_.delegate->browsers().front();
  };
  // Looks up to 150 times with 100 ms between looks, about 15 seconds in all. The first tab is
  // fetched anew each time, since it may appear or be replaced during the wait.
  for (int check = 0; check < 150; ++check) {
    if (TabRef tab = firstTab()) {
      auto* controller = dynamic_cast<BrowserWindowController*>(tab.get());
      // The tab's own view of its page: the blank warm-up page is none.
      const DriverState page = controller ? controller->state().driverState() : DriverState{};
      if (page.url && !page.loading) co_return tab;
    }
    co_await sleep(std::chrono::milliseconds(100));
  }
  // Time is up: the first tab is returned even if still loading, or null if there is none.
  co_return firstTab();
}

Task<void> ReportHost::openFirstPage() {
  std::optional<TabRef> found = co_await loadedPage();
  // Coroutine arguments are passed as named values: GCC 12 destroys some
  // temporaries made for a coroutine's parameters twice.
  TabRef page;
  if (found) page = *found;
  co_await open(page);
}

fs::path ReportHost::snapshotFolder() const {
  // A relative folder is resolved against the working directory. Without the switch, the data
  // folder is used, then the working directory.
  if (auto folder = setup_.hooks->value("VELDMARK_APP_SNAPSHOTS")) {
    std::error_code ec;
    return fs::absolute(*folder, ec);
  }
  return setup_.hooks->dataRoot().value_or(fs::current_path());
}

Task<void> ReportHost::snapshotWindow(std::string stem, fs::path folder) {
  if (!window_ || !gtk_widget_get_visible(GTK_WIDGET(window_->window()))) co_return;
  std::error_code ec;
  fs::create_directories(folder, ec);
  const bool wasDark = preferDark();
  for (const bool dark : {false, true}) {
    setPreferDark(dark);
    co_await windowSettled(window_->window(), setup_.themeSettle);
    // The window may have been hidden during the wait. This breaks instead of returning so that
    // the line after the loop still restores the user's theme preference.
    if (!window_ || !gtk_widget_get_visible(GTK_WIDGET(window_->window()))) break;
    writeWindowPicture(window_->window(), folder / (stem + (dark ? "-dark.png" : "-light.png")));
  }
  setPreferDark(wasDark);
}

// Finds the menu by its label "Help", so a bar with other wording gives false, as does a null bar.
bool ReportHost::helpMenuHas(GMenuModel* bar, const std::string& title) {
  if (!bar) return false;
  GMenuModel* help = submenu(bar, "Help");
  if (!help) return false;
  const bool found = hasItem(help, title);
  g_object_unref(help);
  return found;
}

void ReportHost::runScript() {
  const TestHooks& hooks = *setup_.hooks;
  if (!hooks.isolated()) return;
  auto script = hooks.value("VELDMARK_APP_REPORT_SCRIPT");
  if (!script) return;
  ReportScriptPorts ports;
  ports.report = report_.get();
  ports.open = [this] { return openFirstPage(); };
  ports.snapshot = [this](std::string name) { return snapshotWindow(std::move(name), snapshotFolder()); };
  ports.helpMenuHasReport = [this] {
    return helpMenuHas(setup_.menuBar ? setup_.menuBar() : nullptr, "Report a Problem\u2026");
  };
  ports.trace = [&hooks](std::string_view category, std::string_view message) {
    hooks.trace(category, message);
  };
  std::error_code ec;
  ports.workingFolder = fs::current_path(ec);
  const std::vector<ScriptCommand> commands = parseReportScript(*script);
  spawn(setup_.executor, runReportScript(commands, ports)).detach();
}

}  // namespace qm::desktop

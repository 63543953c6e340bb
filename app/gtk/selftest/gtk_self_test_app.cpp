/*
 * Gives a self-test its hold on the running GTK app: the server's state, the last browser tab, the
 * settings window, the clipboard and stderr. GtkSelfTestApp forwards to the objects in its Setup
 * and makes a new handle at each request. A tab handle holds a weak pointer and a window handle a
 * GObject weak reference, so neither keeps its target alive.
 */
#include "gtk/selftest/gtk_self_test_app.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/supervisor/server_controller.h"
#include "core/shell/app_delegate.h"
#include "gtk/browser_window_controller.h"
#include "gtk/input/synthetic_input.h"
#include "gtk/snapshot.h"
#include "gtk/webview/web_view.h"

namespace qm::desktop {
namespace {

using Json = nlohmann::json;

// Empty for a failed script and for text that is not JSON, where the parser is told not to throw.
// A script that returns null is different: it gives a value holding JSON null.
std::optional<Json> valueOf(const ScriptResult& r) {
  if (!r.ok) return std::nullopt;
  Json value = Json::parse(r.json, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

GtkWindow* toplevelOf(GtkWidget* widget) {
  // For a widget outside a window GTK returns the topmost ancestor, or the widget itself, so the
  // result is checked before the cast.
  GtkWidget* top = widget ? gtk_widget_get_toplevel(widget) : nullptr;
  return top && gtk_widget_is_toplevel(top) && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

// One browser tab, held weakly: once the tab is gone every call does nothing
// (and its callback, dropped, means "no value").
class GtkSelfTestBrowser final : public SelfTestBrowser {
 public:
  GtkSelfTestBrowser(TabRef tab, WindowSystem* windows) : tab_(tab), windows_(windows) {}

  void navigate(const std::string& url) override {
    if (auto* b = browser()) b->navigate(url);
  }
  void evaluate(const std::string& script, Value done) override {
    if (auto* b = browser())
      b->web().evaluate(script, [done](ScriptResult r) { done(valueOf(r)); });
  }
  void callAsync(const std::string& body, const Json& arguments, Value done) override {
    if (auto* b = browser())
      b->web().callAsync(body, arguments.dump(-1, ' ', false, Json::error_handler_t::replace),
                         [done](ScriptResult r) { done(valueOf(r)); });
  }
  void pictureOfPage(const std::filesystem::path& file, std::function<void()> done) override {
    if (auto* b = browser()) writeWebViewPicture(b->web(), file, [done](Picture) { done(); });
  }
  // `done` runs here even when the tab or its window is gone, so it means finished, not that a
  // file was written.
  void pictureOfWindow(const std::filesystem::path& file, std::function<void()> done) override {
    auto* b = browser();
    if (GtkWindow* top = b ? toplevelOf(b->widget()) : nullptr) writeWindowPicture(top, file);
    done();
  }
  void bringForward() override {
    if (TabRef tab = tab_.lock()) {
      windows_->activate();
      windows_->present(tab);
    }
  }
  void click(double x, double y) override {
    if (auto* b = browser()) input::sendPointer(GTK_WIDGET(b->webView()), x, y, "click", 1, 0);
  }

 private:
  // The lock ends on return, so the pointer is for immediate use and is fetched again at each
  // call. A tab of another class gives null.
  BrowserWindowController* browser() const {
    TabRef tab = tab_.lock();
    return tab ? dynamic_cast<BrowserWindowController*>(tab.get()) : nullptr;
  }
  std::weak_ptr<BrowserTab> tab_;
  WindowSystem* windows_;
};

class GtkSettingsWindow final : public SelfTestWindow {
 public:
  explicit GtkSettingsWindow(GtkWindow* window) : window_(window) {
    // GObject calls forget when the window is disposed of, which clears window_. If the handle
    // goes first, its destructor must take this back with the same function and pointer, or forget
    // would write to freed memory.
    g_object_weak_ref(G_OBJECT(window_), forget, this);
  }
  ~GtkSettingsWindow() override {
    if (window_) g_object_weak_unref(G_OBJECT(window_), forget, this);
  }
  int width() const override { return content() ? gtk_widget_get_allocated_width(content()) : 0; }
  int height() const override { return content() ? gtk_widget_get_allocated_height(content()) : 0; }
  void picture(const std::filesystem::path& file, std::function<void()> done) override {
    if (window_) writeWindowPicture(window_, file);
    done();
  }
  void close() override {
    // Asks as the title bar's button would, so a delete-event handler can still keep the window.
    if (window_) gtk_window_close(window_);
  }

 private:
  static void forget(gpointer self, GObject*) {
    static_cast<GtkSettingsWindow*>(self)->window_ = nullptr;
  }
  GtkWidget* content() const { return window_ ? gtk_bin_get_child(GTK_BIN(window_)) : nullptr; }
  GtkWindow* window_;
};

}  // namespace

GtkSelfTestApp::GtkSelfTestApp(Setup setup) : setup_(std::move(setup)) {}

ServerPhase GtkSelfTestApp::phase() const { return setup_.server->phase(); }
std::string GtkSelfTestApp::summary() const { return setup_.server->summary(); }
std::int64_t GtkSelfTestApp::port() const { return setup_.server->port(); }
std::string GtkSelfTestApp::failureMessage(const ServerFailure& failure) const {
  return failure.message(setup_.server->failureContext());
}

std::shared_ptr<SelfTestBrowser> GtkSelfTestApp::lastBrowser() {
  const std::vector<TabRef>& tabs = setup_.delegate->browsers();
  // Only the last tab in the list counts: if it is of another class, the answer is null whatever
  // the earlier tabs are.
  if (tabs.empty() || !dynamic_cast<BrowserWindowController*>(tabs.back().get())) return nullptr;
  return std::make_shared<GtkSelfTestBrowser>(tabs.back(), setup_.windows);
}

void GtkSelfTestApp::showSettings() {
  if (setup_.showSettings) setup_.showSettings();
}

std::shared_ptr<SelfTestWindow> GtkSelfTestApp::settingsWindow() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l && !found; l = l->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
    if (title && std::strcmp(title, kSettingsTitle) == 0) found = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return found ? std::make_shared<GtkSettingsWindow>(found) : nullptr;
}

void GtkSelfTestApp::readClipboard(std::function<void(std::optional<std::string>)> done) {
  // The text can arrive after this method returns, and a C callback cannot capture, so the
  // function waits on the heap. It gets no value when the clipboard holds no text, and is then
  // deleted.
  auto* held = new std::function<void(std::optional<std::string>)>(std::move(done));
  gtk_clipboard_request_text(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      [](GtkClipboard*, const gchar* text, gpointer data) {
        auto* fn = static_cast<std::function<void(std::optional<std::string>)>*>(data);
        (*fn)(text ? std::optional<std::string>(text) : std::nullopt);
        delete fn;
      },
      held);
}

void GtkSelfTestApp::resetClipboard(const std::optional<std::string>& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_clear(clipboard);
  // Without a value the method stops at clearing; an empty string is still set as text.
  if (text) gtk_clipboard_set_text(clipboard, text->data(), static_cast<gint>(text->size()));
}

void GtkSelfTestApp::log(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

void GtkSelfTestApp::quit() {
  if (setup_.quit) setup_.quit();
}

}  // namespace qm::desktop

// Navigation policy, downloads and page dialogs on the real engine: the
// fixture front-end on a stub at the server's port, an outside site on a
// second stub, tabs in real windows through the delegate, and the desktop's
// recording stand-in. Clicks are GDK button events handed to GTK (the engine
// takes them as the user's), dialogs are answered through their own responses.
//
// The Downloads folder comes from user-dirs.dirs in a configuration folder of
// this process's own, set before GLib reads it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/platform/desktop.h"
#include "core/shell/app_delegate.h"
#include "gtk/browser_window_controller.h"
#include "gtk/gtk_window_system.h"
#include "gtk/webview/web_view.h"
#include "tests/core/support/supervisor_fakes.h"
#include "tests/gtk/web_rig.h"
#include "tests/support/key_press.h"
#include "tests/support/screenshot.h"
#include "tests/support/test_application.h"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using testing::run_until;
using testing::SupervisorRig;
using testing::WebRig;
namespace fs = std::filesystem;

// The desktop's Downloads folder, named before anything reads the configuration.
struct DesktopFolders {
  qm::testing::TempDir dir;
  fs::path downloads = dir.path() / "Fetched";
  DesktopFolders() {
    fs::create_directories(dir.path() / "config");
    fs::create_directories(downloads);
    std::ofstream(dir.path() / "config/user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
    setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  }
};
DesktopFolders& folders() {
  static DesktopFolders f;
  return f;
}
const bool kFoldersReady = (folders(), true);

std::string fixtureBytes() { return qm::testing::read_file(testing::fixtureFolder() / "assets/data.bin"); }

std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The visible message dialogs and file choosers.
template <class Pred>
std::vector<GtkWindow*> toplevels(Pred pred) {
  std::vector<GtkWindow*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (gtk_widget_get_visible(GTK_WIDGET(w)) && pred(w)) out.push_back(w);
  }
  g_list_free(all);
  return out;
}
GtkWindow* messageDialog() {
  auto found = toplevels([](GtkWindow* w) { return GTK_IS_MESSAGE_DIALOG(w); });
  return found.empty() ? nullptr : found.front();
}
GtkWindow* fileChooser() {
  auto found = toplevels([](GtkWindow* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); });
  return found.empty() ? nullptr : found.front();
}

// The dialog's buttons in the order they were added: Cancel (when present), then OK.
std::vector<GtkWidget*> dialogButtons(GtkWindow* dialog) {
  std::vector<GtkWidget*> out;
  for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_OK}) {
    if (GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response)) {
      out.push_back(b);
    }
  }
  return out;
}

std::string buttonLabel(GtkWidget* b) {
  const char* l = gtk_button_get_label(GTK_BUTTON(b));
  std::string s = l ? l : "";
  s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
  return s;
}

// `text` fit for a query value.
std::string escaped(const std::string& text) {
  char* e = g_uri_escape_string(text.c_str(), nullptr, FALSE);
  std::string s = e;
  g_free(e);
  return s;
}

class NavigationRig {
 public:
  WebRig web;
  SupervisorRig sup;
  RecordingDesktop desktop{sup.hooks};
  testing::TestApplication app{"org.quillmere.Quillmere.navigationtest"};
  std::unique_ptr<GtkWindowSystem> windows;
  std::unique_ptr<AppDelegate> delegate;

  NavigationRig() {
    sup.settings->port.set(web.site->port());
    sup.startRunning();
    sup.advance(1s);
    GtkWindowSystem::Setup ws;
    ws.app = app.get();
    ws.executor = web.executor;
    ws.server = sup.controller.get();
    ws.hooks = &sup.hooks;
    ws.bridge = web.bridge.get();
    ws.settings = sup.settings.get();
    ws.desktop = &desktop;
    ws.home = sup.home.home;
    windows = std::make_unique<GtkWindowSystem>(std::move(ws));
    AppDelegate::Setup d;
    d.server = sup.controller.get();
    d.settings = sup.settings.get();
    d.windows = windows.get();
    d.isolated = true;
    delegate = std::make_unique<AppDelegate>(std::move(d));
    windows->setDelegate(delegate.get());
  }
  ~NavigationRig() {
    for (const auto& tab : std::vector<TabRef>(delegate->browsers())) windows->closeTab(tab);
    windows.reset();
    delegate.reset();
  }

  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    return run_until(
        [&] {
          sup.run();
          return done();
        },
        limit);
  }
  std::size_t count(const std::string& category, const std::string& message) const {
    const auto lines = sup.traceOf(category);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), message));
  }
  // A tab on `path` whose fixture has run.
  BrowserWindowController* open(const std::string& path, TabRef beside = nullptr) {
    const std::size_t before = count("page", "committed " + path);
    TabRef tab = delegate->openBrowser(web.site->origin() + path, beside);
    auto* c = static_cast<BrowserWindowController*>(tab.get());
    EXPECT_TRUE(until([&] { return count("page", "committed " + path) > before; }));
    EXPECT_TRUE(until([&] { return loadId(*c) != "null"; }));
    return c;
  }
  std::string eval(BrowserWindowController& tab, const std::string& script) {
    return web.eval(tab.web(), script).json;
  }
  std::string loadId(BrowserWindowController& tab) { return eval(tab, "window.fixtureLoadId"); }
  std::size_t calls(const std::string& call) const {
    const auto all = desktop.calls();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), call));
  }
  std::size_t handedOut() const {
    const auto all = desktop.calls();
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [](const std::string& c) { return c.starts_with("open-url "); }));
  }

  // A press and release of `button` at the middle of the element `id`.
  void click(BrowserWindowController& tab, const std::string& id, unsigned button = 1,
             unsigned state = 0) {
    const auto box = nlohmann::json::parse(eval(
        tab, "(() => { const r = document.getElementById('" + id +
                 "').getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()"));
    ASSERT_TRUE(box.is_array()) << id;
    GtkWidget* view = GTK_WIDGET(tab.webView());
    double x = box[0].get<double>(), y = box[1].get<double>();
    if (!gtk_widget_get_has_window(view)) {
      GtkAllocation a;
      gtk_widget_get_allocation(view, &a);
      x += a.x;
      y += a.y;
    }
    GdkWindow* window = gtk_widget_get_window(view);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(view)));
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      GdkEvent* e = gdk_event_new(type);
      e->button.window = GDK_WINDOW(g_object_ref(window));
      e->button.send_event = TRUE;
      e->button.time = GDK_CURRENT_TIME;
      e->button.x = x;
      e->button.y = y;
      e->button.button = button;
      e->button.state = state | (type == GDK_BUTTON_RELEASE
                                     ? static_cast<unsigned>(GDK_BUTTON1_MASK) << (button - 1)
                                     : 0u);
      gdk_event_set_device(e, pointer);
      gtk_main_do_event(e);
      gdk_event_free(e);
    }
  }

  // Runs `script` (it blocks in a dialog), returns the dialog once shown.
  GtkWindow* raise(BrowserWindowController& tab, const std::string& script,
                   std::optional<ScriptResult>& result) {
    result.reset();
    tab.web().evaluate(script, [&result](ScriptResult r) { result = std::move(r); });
    GtkWindow* dialog = nullptr;
    until([&] { return (dialog = messageDialog()) != nullptr || result.has_value(); });
    return dialog;
  }
};

class Navigation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kFoldersReady);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    g_reload_user_special_dirs_cache();
    ASSERT_EQ(fs::path(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)), folders().downloads);
    for (const auto& e : fs::directory_iterator(folders().downloads)) fs::remove_all(e.path());
  }
};

TEST_F(Navigation, ClicksHandOutsideLinksOutAndCtrlClicksOpenOwnLinksAsTabs) {
  NavigationRig rig;
  BrowserWindowController* home = rig.open("/");
  const std::string loadId = rig.loadId(*home);
  const std::string outside = "http://127.0.0.1:" + std::to_string(rig.web.outside->port());

  rig.click(*home, "outside");
  ASSERT_TRUE(rig.until([&] { return rig.calls("open-url " + outside + "/outside") == 1; }));
  EXPECT_EQ(rig.eval(*home, "window.fixtureCounts.clicks"), "1") << "one click per press and release";
  EXPECT_EQ(rig.count("desktop", "open-url " + outside + "/outside"), 1u);

  // Ctrl on an outside link: handed out like a plain click.
  rig.click(*home, "outside", 1, GDK_CONTROL_MASK);
  ASSERT_TRUE(rig.until([&] { return rig.calls("open-url " + outside + "/outside") == 2; }));
  EXPECT_EQ(rig.delegate->browsers().size(), 1u);

  // Ctrl on an own link: a tab of the same window, which comes to the front.
  rig.click(*home, "own-link", 1, GDK_CONTROL_MASK);
  ASSERT_TRUE(rig.until([&] { return rig.count("page", "committed /linked") == 1; }));
  ASSERT_EQ(rig.delegate->browsers().size(), 2u);
  auto* tab = static_cast<BrowserWindowController*>(rig.delegate->browsers().back().get());
  EXPECT_EQ(gtk_widget_get_toplevel(tab->widget()), gtk_widget_get_toplevel(home->widget()))
      << "a tab of the same window";
  EXPECT_EQ(rig.loadId(*home), loadId) << "the first tab keeps its page";
  EXPECT_EQ(home->currentURL(), rig.web.site->origin() + "/");
}

TEST_F(Navigation, WithoutInputFramesLoadPopUpsBecomeTabsAndNothingIsHandedOut) {
  NavigationRig rig;
  BrowserWindowController* home = rig.open("/");
  const std::string origin = rig.web.site->origin();
  const std::string outside = "http://127.0.0.1:" + std::to_string(rig.web.outside->port());

  // The outside frame loaded in its frame and reported from there.
  ASSERT_TRUE(rig.until([&] { return rig.eval(*home, "window.fixtureFrameReports.length") == "1"; }));

  // Scripts run at load, with no input (a script the app runs counts as the user's).
  const auto encoded = escaped;
  const struct {
    const char* name;
    std::string query;
    std::string refused;  // traced; empty: nothing to trace
    std::size_t tabs;     // the browsers afterwards
  } cases[] = {
      {"own pop-up", "fixture-open=" + encoded("/opened"), "", 2},
      {"about:blank pop-up", "fixture-open=about%3Ablank", "", 2},
      {"outside pop-up", "fixture-open=" + encoded(outside + "/outside"), outside + "/outside", 2},
      // Allowed in place (the engine itself keeps a page from a data: top frame); never handed out.
      {"data address", "fixture-go=" + encoded("data:text/html,<p>x</p>"), "", 2},
      {"outside address", "fixture-go=" + encoded(outside + "/outside"), outside + "/outside", 2},
      {"custom scheme", "fixture-go=" + encoded("zz-handler:run"), "zz-handler:run", 2},
      {"own scheme", "fixture-go=" + encoded("quillmere://workstreams"),
       "quillmere://workstreams", 2},
      {"mailto", "fixture-go=" + encoded("mailto:a@example.com"), "mailto:a@example.com", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = origin + "/?" + c.query;
    const std::size_t before = c.refused.empty() ? 0 : rig.count("page", "refused " + c.refused);
    const std::string previous = rig.loadId(*home);
    webkit_web_view_load_uri(home->webView(), url.c_str());
    std::string loadId = previous;
    ASSERT_TRUE(rig.until([&] {
      loadId = rig.loadId(*home);
      return loadId != previous && loadId != "null" &&
             (rig.eval(*home, "window.fixturePopUp !== undefined || window.fixtureWent === true") ==
              "true");
    }));
    if (!c.refused.empty()) {
      ASSERT_TRUE(rig.until([&] { return rig.count("page", "refused " + c.refused) > before; }));
    }
    if (std::string(c.name) == "own pop-up") {
      ASSERT_TRUE(rig.until([&] { return rig.count("page", "committed /opened") == 1; }));
    }
    // The page survived: the same document, at its own address.
    ASSERT_TRUE(rig.until([&] { return !webkit_web_view_is_loading(home->webView()); }));
    EXPECT_EQ(rig.loadId(*home), loadId);
    EXPECT_EQ(home->currentURL(), url);
    EXPECT_TRUE(home->state().hasLoaded());
    EXPECT_EQ(rig.delegate->browsers().size(), c.tabs);
  }
  EXPECT_EQ(rig.handedOut(), 0u);
}

// The engine cannot say which frame a load is for when it asks; the page's
// own is refused there, before its request leaves, while its frames still load
// the other site. That nothing reached the other site shows by the frame the
// page makes afterwards, whose request does reach it.
TEST_F(Navigation, APageSentElsewhereByItsScriptStaysAndTheOtherSiteNeverHearsOfIt) {
  NavigationRig rig;
  BrowserWindowController* home = rig.open("/");
  const std::string outside = "http://127.0.0.1:" + std::to_string(rig.web.outside->port());
  auto asked = [&](const std::string& path) {
    const auto all = rig.web.outside->requests();
    return std::count_if(all.begin(), all.end(),
                         [&](const testing::StubRequest& r) { return r.path == path; });
  };
  // The page's frame of the other site has loaded.
  ASSERT_TRUE(
      rig.until([&] { return rig.eval(*home, "window.fixtureFrameReports.length") == "1"; }));

  // Once loaded, with no input, the page's script sets its location elsewhere.
  const std::string page = rig.web.site->origin() + "/?fixture-go=" + escaped(outside + "/away");
  const std::string previous = rig.loadId(*home);
  webkit_web_view_load_uri(home->webView(), page.c_str());
  std::string loadId = previous;
  ASSERT_TRUE(rig.until([&] {
    loadId = rig.loadId(*home);
    return loadId != previous && loadId != "null" &&
           rig.eval(*home, "window.fixtureWent === true") == "true";
  }));
  ASSERT_TRUE(rig.until([&] { return rig.count("page", "refused " + outside + "/away") == 1; }));
  // A frame the page makes afterwards reaches the other site.
  rig.eval(*home, "const f = document.createElement('iframe'); f.src = '" + outside +
                      "/marker'; document.body.appendChild(f); 0");
  ASSERT_TRUE(rig.until([&] { return asked("/marker") == 1; }));
  EXPECT_EQ(asked("/away"), 0) << "the other site got the page's request";

  // The tab kept its page, as the automation sees it.
  ASSERT_TRUE(rig.until([&] { return !home->driverState().loading; }));
  const DriverState state = home->driverState();
  EXPECT_EQ(state.url, page);
  EXPECT_TRUE(state.loaded);
  EXPECT_FALSE(state.overlayVisible);
  EXPECT_EQ(rig.loadId(*home), loadId);
  EXPECT_EQ(rig.handedOut(), 0u);

  // A page that dresses its own move up as a frame's is not believed: the
  // frames are looked for where the page's scripts cannot reach. (A script the
  // app runs counts as the user's, so the move goes to the browser instead.)
  rig.eval(*home, "Document.prototype.querySelectorAll = () => [{ src: '" + outside +
                      "/forged' }]; location.href = '" + outside + "/forged'; 0");
  ASSERT_TRUE(rig.until([&] { return rig.calls("open-url " + outside + "/forged") == 1; }));
  rig.eval(*home, "const g = document.createElement('iframe'); g.src = '" + outside +
                      "/second-marker'; document.body.appendChild(g); 0");
  ASSERT_TRUE(rig.until([&] { return asked("/second-marker") == 1; }));
  EXPECT_EQ(asked("/forged"), 0) << "the page's forged frame let its move out";
  EXPECT_EQ(rig.loadId(*home), loadId);
}

TEST_F(Navigation, OwnDownloadsSaveBesideWhatIsThereAndOutsideOnesAsk) {
  NavigationRig rig;
  const fs::path folder = folders().downloads;
  std::ofstream(folder / "data.bin") << "already here";
  BrowserWindowController* home = rig.open("/");

  rig.eval(*home, "document.getElementById('octet').click(); 0");
  ASSERT_TRUE(rig.until([&] { return rig.calls("beep") == 1; }));
  EXPECT_EQ(rig.count("desktop", "beep"), 1u);
  EXPECT_EQ(qm::testing::read_file(folder / "data 2.bin"), fixtureBytes());
  EXPECT_EQ(qm::testing::read_file(folder / "data.bin"), "already here");

  rig.eval(*home, "document.getElementById('escape').click(); 0");
  ASSERT_TRUE(rig.until([&] { return rig.calls("beep") == 2; }));
  EXPECT_EQ(listing(folder), (std::vector<std::string>{"data 2.bin", "data.bin", "escape.bin"}));
  EXPECT_EQ(qm::testing::read_file(folder / "escape.bin"), fixtureBytes());
  EXPECT_FALSE(fs::exists(folder.parent_path() / "escape.bin"));

  // From the outside site (its frame): the save dialog, and cancelling it writes nothing.
  const std::string outside = "http://127.0.0.1:" + std::to_string(rig.web.outside->port());
  rig.eval(*home, "const f = document.createElement('iframe'); f.src = '" + outside +
                      "/assets/data.bin'; document.body.appendChild(f); 0");
  GtkWindow* chooser = nullptr;
  ASSERT_TRUE(rig.until([&] { return (chooser = fileChooser()) != nullptr; }));
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_SAVE);
  char* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
  EXPECT_STREQ(name, "data.bin");
  g_free(name);
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(rig.until([&] {
    const auto lines = rig.sup.traceOf("download");
    return std::any_of(lines.begin(), lines.end(),
                       [](const std::string& l) { return l.starts_with("failed "); });
  }));
  EXPECT_EQ(listing(folder), (std::vector<std::string>{"data 2.bin", "data.bin", "escape.bin"}));
  EXPECT_EQ(rig.calls("beep"), 2u);
}

// The page opens a tab of its own and a refused pop-up as it loads, then
// starts its two downloads by script: a tab opening beside a page takes none
// of the page's downloads.
TEST_F(Navigation, APageThatOpensATabStillGetsItsDownloads) {
  NavigationRig rig;
  const fs::path folder = folders().downloads;
  std::ofstream(folder / "data.bin") << "already here";
  const std::string outside = "http://127.0.0.1:" + std::to_string(rig.web.outside->port());
  const std::string query = "?fixture-open=" + escaped("/r/newtab") +
                            "&fixture-open=" + escaped(outside + "/popup.html") +
                            "&fixture-click=octet%40500&fixture-click=escape%402000";
  TabRef tab = rig.delegate->openBrowser(rig.web.site->origin() + "/" + query);

  ASSERT_TRUE(rig.until([&] { return rig.count("page", "committed /r/newtab") == 1; }));
  ASSERT_TRUE(rig.until([&] { return rig.count("page", "refused " + outside + "/popup.html") == 1; }));
  ASSERT_TRUE(rig.until([&] { return rig.calls("beep") == 2; }));
  EXPECT_EQ(listing(folder), (std::vector<std::string>{"data 2.bin", "data.bin", "escape.bin"}));
  EXPECT_EQ(qm::testing::read_file(folder / "data 2.bin"), fixtureBytes());
  EXPECT_EQ(qm::testing::read_file(folder / "escape.bin"), fixtureBytes());
  EXPECT_EQ(qm::testing::read_file(folder / "data.bin"), "already here");
  EXPECT_EQ(rig.delegate->browsers().size(), 2u);
  EXPECT_EQ(rig.handedOut(), 0u);
  auto* page = static_cast<BrowserWindowController*>(tab.get());
  EXPECT_EQ(page->currentURL(), rig.web.site->origin() + "/" + query) << "the page stayed";
}

// What the engine does with a destination that exists, which the reserved
// placeholder relies on: without leave to overwrite the download fails and the
// engine removes the file that stood there (someone's file would be lost), so
// it is only ever pointed at an empty file of ours; with leave it replaces the
// file, which it had made at the destination before the download finished.
TEST_F(Navigation, TheEngineWritesOverAnExistingDestinationOnlyWhenAllowed) {
  WebRig web;
  qm::testing::TempDir dir;
  const struct {
    const char* name;
    bool overwrite;
    bool fails;
    std::optional<std::string> content;  // nothing: no file left
  } cases[] = {{"overwrite off", false, true, std::nullopt},
               {"overwrite on", true, false, fixtureBytes()}};
  auto page = web.open("");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir.path() / (std::string(c.name) + ".bin");
    std::ofstream(target) << "old";
    struct Seen {
      bool failed = false, finished = false, created = false;
      fs::path target;
      bool overwrite = false;
      std::vector<std::string> atCreation;
    } seen;
    seen.target = target;
    seen.overwrite = c.overwrite;
    page->web->signals.download = [&seen](WebKitDownload* download) {
      g_signal_connect(download, "decide-destination",
                       G_CALLBACK(+[](WebKitDownload* d, gchar*, gpointer p) -> gboolean {
                         auto* s = static_cast<Seen*>(p);
                         webkit_download_set_allow_overwrite(d, s->overwrite);
                         char* uri = g_filename_to_uri(s->target.c_str(), nullptr, nullptr);
                         webkit_download_set_destination(d, uri);
                         g_free(uri);
                         return TRUE;
                       }),
                       &seen);
      g_signal_connect(download, "created-destination",
                       G_CALLBACK(+[](WebKitDownload*, gchar*, gpointer p) {
                         auto* s = static_cast<Seen*>(p);
                         s->created = true;
                         s->atCreation = listing(s->target.parent_path());
                       }),
                       &seen);
      g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError*, gpointer p) {
                         static_cast<Seen*>(p)->failed = true;
                       }),
                       &seen);
      g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer p) {
                         static_cast<Seen*>(p)->finished = true;
                       }),
                       &seen);
    };
    const std::string url = web.site->origin() + "/assets/data.bin";
    webkit_web_view_download_uri(page->web->view(), url.c_str());
    ASSERT_TRUE(run_until([&] { return seen.finished; }));
    EXPECT_EQ(seen.failed, c.fails);
    EXPECT_EQ(fs::exists(target), c.content.has_value());
    if (c.content) {
      EXPECT_EQ(qm::testing::read_file(target), *c.content);
    }
    EXPECT_EQ(seen.created, !c.fails);
    if (seen.created) {
      EXPECT_NE(std::find(seen.atCreation.begin(), seen.atCreation.end(), target.filename()),
                seen.atCreation.end());
    }
    EXPECT_EQ(listing(dir.path()).size(), c.content ? 1u : 0u) << "nothing beside it";
    fs::remove(target);
    page->web->signals.download = nullptr;
  }
}

TEST_F(Navigation, DialogsAnswerThePageThroughTheirButtons) {
  NavigationRig rig;
  BrowserWindowController* home = rig.open("/");
  GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(home->widget()));
  std::optional<ScriptResult> result;

  // Confirm: the destructive button, taken and refused.
  const struct {
    const char* name;
    std::function<void(GtkWindow*)> answer;
    std::string value;
  } confirms[] = {
      {"delete", [](GtkWindow* d) { gtk_button_clicked(GTK_BUTTON(dialogButtons(d).back())); },
       "true"},
      {"escape", [](GtkWindow* d) { testing::pressKey(GTK_WIDGET(d), GDK_KEY_Escape); }, "false"},
  };
  for (const auto& c : confirms) {
    SCOPED_TRACE(c.name);
    GtkWindow* dialog = rig.raise(*home, "confirm('Delete this comment?')", result);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(gtk_window_get_transient_for(dialog), window);
    EXPECT_TRUE(gtk_window_get_modal(dialog));
    const auto buttons = dialogButtons(dialog);
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(buttonLabel(buttons[0]), "Cancel");
    EXPECT_EQ(buttonLabel(buttons[1]), "Delete");
    EXPECT_TRUE(gtk_style_context_has_class(gtk_widget_get_style_context(buttons[1]),
                                            "destructive-action"));
    if (std::string(c.name) == "delete") {
      std::optional<testing::Screenshot> shot;
      rig.until([&] {
        run_until([] { return !gtk_events_pending(); });
        shot = testing::takeScreenshot("navigation-confirm-dialog");
        // Adwaita's destructive red on the Delete button.
        return shot && shot->count(0xe01b24, 40) > 300;
      }, 20s);
      EXPECT_TRUE(shot && shot->count(0xe01b24, 40) > 300)
          << (shot ? shot->file.string() : "no screenshot");
    }
    c.answer(dialog);
    ASSERT_TRUE(rig.until([&] { return result.has_value(); }));
    EXPECT_EQ(result->json, c.value);
  }

  // Alert: the first paragraph is the message, the rest secondary text.
  GtkWindow* alert = rig.raise(*home, "alert('Saved.\\n\\nThe rest\\n\\nand more'); 1", result);
  ASSERT_TRUE(alert);
  gchar* text = nullptr;
  gchar* secondary = nullptr;
  g_object_get(alert, "text", &text, "secondary-text", &secondary, nullptr);
  EXPECT_STREQ(text, "Saved.");
  EXPECT_STREQ(secondary, "The rest\n\nand more");
  g_free(text);
  g_free(secondary);
  ASSERT_EQ(dialogButtons(alert).size(), 1u);
  EXPECT_EQ(buttonLabel(dialogButtons(alert)[0]), "OK");
  testing::pressKey(GTK_WIDGET(alert), GDK_KEY_Return);
  ASSERT_TRUE(rig.until([&] { return result.has_value(); }));
  EXPECT_EQ(result->json, "1");

  // Prompt: the typed text on Return, null on Cancel.
  const struct {
    const char* name;
    bool accept;
    std::string value;
  } prompts[] = {{"typed", true, "\"typed \\u00e9\""}, {"cancelled", false, "null"}};
  for (const auto& c : prompts) {
    SCOPED_TRACE(c.name);
    GtkWindow* dialog = rig.raise(*home, "prompt('Name?', 'default')", result);
    ASSERT_TRUE(dialog);
    GtkWidget* entry = gtk_window_get_focus(dialog);
    ASSERT_TRUE(entry && GTK_IS_ENTRY(entry));
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "default");
    int width = 0, height = 0;
    gtk_widget_get_size_request(entry, &width, &height);
    EXPECT_EQ(width, 300);
    EXPECT_EQ(height, 24);
    if (c.accept) {
      gtk_entry_set_text(GTK_ENTRY(entry), "typed \u00e9");
      testing::pressKey(GTK_WIDGET(dialog), GDK_KEY_Return);
    } else {
      gtk_button_clicked(GTK_BUTTON(dialogButtons(dialog).front()));
    }
    ASSERT_TRUE(rig.until([&] { return result.has_value(); }));
    EXPECT_EQ(nlohmann::json::parse(result->json), nlohmann::json::parse(c.value));
  }

  // With the window hidden the dialog stands alone.
  gtk_widget_hide(GTK_WIDGET(window));
  GtkWindow* alone = rig.raise(*home, "confirm('Continue?')", result);
  ASSERT_TRUE(alone);
  EXPECT_EQ(gtk_window_get_transient_for(alone), nullptr);
  EXPECT_EQ(buttonLabel(dialogButtons(alone).back()), "OK");
  gtk_button_clicked(GTK_BUTTON(dialogButtons(alone).back()));
  ASSERT_TRUE(rig.until([&] { return result.has_value(); }));
  EXPECT_EQ(result->json, "true");
}

TEST_F(Navigation, WindowCloseEndsItsOwnTabAndFileInputsGetTheChosenFiles) {
  NavigationRig rig;
  BrowserWindowController* home = rig.open("/");
  BrowserWindowController* second = rig.open("/second", rig.delegate->browsers().front());
  ASSERT_EQ(rig.delegate->browsers().size(), 2u);
  rig.eval(*second, "window.close(); 0");
  ASSERT_TRUE(rig.until([&] { return rig.delegate->browsers().size() == 1; }));
  EXPECT_EQ(rig.delegate->browsers().front().get(), home);
  EXPECT_EQ(rig.eval(*home, "window.fixtureLoadId") != "null", true);

  qm::testing::TempDir files;
  for (const char* n : {"one.txt", "two.txt"}) std::ofstream(files.path() / n) << n;
  const struct {
    const char* input;
    std::vector<std::string> chosen;
  } cases[] = {{"file-one", {"one.txt"}}, {"file-many", {"one.txt", "two.txt"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    rig.click(*home, c.input);
    GtkWindow* chooser = nullptr;
    ASSERT_TRUE(rig.until([&] { return (chooser = fileChooser()) != nullptr; }));
    EXPECT_EQ(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(chooser)), c.chosen.size() > 1);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), files.path().c_str());
    // The first file once the folder has loaded; then all of it (just these files).
    auto selected = [&] {
      GSList* chosen = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
      const guint n = g_slist_length(chosen);
      g_slist_free_full(chosen, g_free);
      return static_cast<std::size_t>(n);
    };
    gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser),
                                     (files.path() / c.chosen[0]).c_str());
    ASSERT_TRUE(rig.until([&] { return selected() == 1; }));
    if (c.chosen.size() > 1) {
      gtk_file_chooser_select_all(GTK_FILE_CHOOSER(chooser));
      ASSERT_TRUE(rig.until([&] { return selected() == c.chosen.size(); }));
    }
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    const std::string names = "Array.from(document.getElementById('" + std::string(c.input) +
                              "').files).map(f => f.name)";
    ASSERT_TRUE(rig.until([&] { return rig.eval(*home, names) == nlohmann::json(c.chosen).dump(); }))
        << rig.eval(*home, names);
  }
}

}  // namespace
}  // namespace qm::desktop

// The "Report a Problem" window on a real display: its controls follow the
// report's phase while a real upload to a stand-in site runs, the image strip
// and drops, reopening, and its pictures in light and dark.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/platform/environment.h"
#include "core/report/report_problem.h"
#include "core/settings/settings_store.h"
#include "core/platform/test_hooks.h"
#include "gtk/glib_executor.h"
#include "gtk/report_host.h"
#include "gtk/report_window.h"
#include "gtk/soup_report_uploader.h"
#include "support/temp_dir.h"
#include "tests/core/support/support.h"
#include "tests/gtk/report_images_fixture.h"
#include "tests/support/run_until.h"
#include "tests/support/stub_server.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using testing::run_until;
using testing::StubResponse;
using testing::StubServer;

// A site whose answers wait until the test lets them go.
struct GatedSite {
  // The lock, the flag and the answer are declared before server because its handler uses them;
  // they exist before it starts and outlive it.
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  StubResponse answer{201, "application/json", R"({"id":"R-1"})", {}};
  StubServer server{{}, [this](const testing::StubRequest&) -> std::optional<StubResponse> {
                      std::unique_lock lock(mu);
                      // Blocks the thread that serves the request. That must not be the test's
                      // thread, which has to keep the GTK loop running and later call release().
                      cv.wait(lock, [this] { return open; });
                      return answer;
                    }};
  void hold() {
    std::lock_guard lock(mu);
    open = false;
  }
  void release() {
    {
      // open changes under the lock, so a handler that has just seen it false cannot miss the
      // wake-up. The inner scope ends before notify_all, so a woken handler does not run straight
      // into a held lock.
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  // Runs before the members are destroyed, so a handler still waiting can finish before server and
  // cv go.
  ~GatedSite() { release(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
};

class ReportWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    ReportHost::Setup s;
    s.executor = executor;
    s.hooks = &hooks;
    s.store = &store;
    s.serverLog = dir / "server.log";
    s.pageLog = dir / "page.log";
    // Looks at siteKnown on each call, so a test can take the site away and see the effect when
    // the window is opened again.
    s.siteUrl = [this] {
      return siteKnown ? std::optional<std::string>(site.url()) : std::nullopt;
    };
    host = std::make_unique<ReportHost>(std::move(s));
    openWindow();
  }
  void TearDown() override {
    // The gate has to open first: with it closed, a send in progress could not finish and the wait
    // below would run out. host is null when SetUp stopped early, since TearDown runs even then.
    site.release();
    // A send still under way ends before the host goes.
    if (host) run_until([&] { return host->report().phase().kind != ReportPhase::Kind::sending; });
  }

  void openWindow() {
    auto opening = spawn(executor, host->open(nullptr));
    ASSERT_TRUE(run_until([&] { return opening.done(); }));
    // The end of open() does not yet mean that the window is on screen, so the loop runs on until
    // GTK maps it. Tests also use this helper to reopen a closed window.
    ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window().window())); }));
  }
  // Dereferences the host's pointer, so it needs a window that has been opened.
  ReportWindow& window() { return *host->window(); }
  const ReportWindow::Parts& parts() { return window().parts(); }
  ReportProblem& report() { return host->report(); }
  bool sensitive(GtkWidget* w) { return gtk_widget_is_sensitive(w); }
  // GTK containers such as GtkRevealer and GtkStack hide a child through the child-visible flag
  // while its own visible flag stays set, so both are checked.
  bool shown(GtkWidget* w) { return gtk_widget_get_visible(w) && gtk_widget_get_child_visible(w); }
  void type(const std::string& text) {
    // Replaces the whole text and makes the buffer emit its changed signal, as an edit by hand
    // would. The length -1 means up to the NUL.
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(parts().note)), text.c_str(), -1);
  }
  std::string png(const std::string& name) {
    const fs::path file = dir / name;
    // noisePng uses a fixed seed, so files made here under different names hold the same bytes.
    // The strip test therefore also shows that equal images count separately.
    qm::testing::write_file(file, testing::noisePng(40, 30));
    return file.string();
  }
  // A widget's parent is null once it leaves its container, so this tells whether the tile is in
  // the strip, not whether it is visible.
  bool addTileShown() { return gtk_widget_get_parent(parts().addTile) == parts().strip; }

  qm::testing::TempDir dir;
  std::shared_ptr<GlibExecutor> executor = GlibExecutor::create();
  TestHooks hooks{EnvironmentSnapshot::capture()};
  SettingsStore store{dir.path(), "settings"};
  GatedSite site;
  bool siteKnown = true;  // false: a build without a report site
  // Declared last so that it is destroyed first, while the hooks, store and site that it refers to
  // still exist.
  std::unique_ptr<ReportHost> host;
};

TEST_F(ReportWindowTest, SendFollowsTheNoteAndTheUploadAndCancelDoesNotStopIt) {
  EXPECT_FALSE(sensitive(parts().send)) << "blank note";
  // A note of nothing but whitespace counts as blank.
  type(" \n\t ");
  EXPECT_FALSE(sensitive(parts().send));
  type("It broke");
  EXPECT_EQ(report().note(), "It broke");
  EXPECT_TRUE(sensitive(parts().send));
  EXPECT_TRUE(sensitive(parts().cancel));
  EXPECT_FALSE(shown(parts().spinner));

  site.hold();
  gtk_button_clicked(GTK_BUTTON(parts().send));
  // The request has reached the site but the gate holds its answer, so the report stays in the
  // sending phase for the checks below.
  ASSERT_TRUE(run_until([&] { return site.server.requests().size() == 1; }));
  EXPECT_EQ(report().phase(), ReportPhase::sending());
  EXPECT_FALSE(sensitive(parts().send));
  EXPECT_FALSE(sensitive(parts().note));
  EXPECT_TRUE(shown(parts().spinner));
  EXPECT_TRUE(sensitive(parts().cancel));
  EXPECT_TRUE(sensitive(parts().email)) << "the address stays editable";

  gtk_button_clicked(GTK_BUTTON(parts().cancel));
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window().window()))) << "closed";
  site.release();
  ASSERT_TRUE(run_until([&] { return report().phase() == ReportPhase::sent("R-1"); }));
  // Still one request: closing the window neither stopped the upload nor caused a second one.
  EXPECT_EQ(site.server.requests().size(), 1u);

  // Reopened: the same window, the thank-you face until prepare() clears it.
  GtkWindow* first = window().window();
  EXPECT_EQ(gtk_stack_get_visible_child(GTK_STACK(parts().stack)), parts().thanks);
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(parts().reference)), "R-1");
  openWindow();
  EXPECT_EQ(window().window(), first);
  EXPECT_EQ(gtk_stack_get_visible_child(GTK_STACK(parts().stack)), parts().form);
  // A sent report starts afresh on reopening, unlike a failed one, which keeps its content.
  EXPECT_EQ(report().note(), "");
}

TEST_F(ReportWindowTest, TheFailureLineShowsTheSitesMessageAndTheReportStays) {
  // Set before Send is clicked, so no handler can be reading answer while it changes.
  site.answer = {400, "application/json", R"({"error":"Too long"})", {}};
  type("It broke");
  gtk_entry_set_text(GTK_ENTRY(parts().email), "me@example.com");
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(parts().includeLog), TRUE);
  EXPECT_TRUE(report().includeLog());
  EXPECT_FALSE(shown(parts().failure));
  gtk_button_clicked(GTK_BUTTON(parts().send));
  ASSERT_TRUE(run_until([&] { return report().phase().kind == ReportPhase::Kind::failed; }));
  EXPECT_TRUE(shown(parts().failure));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(parts().failureText)), "Too long");
  EXPECT_TRUE(sensitive(parts().send)) << "try again";

  // Closed and opened again: the same content, the failure gone until the next send.
  gtk_button_clicked(GTK_BUTTON(parts().cancel));
  openWindow();
  EXPECT_EQ(report().email(), "me@example.com");
  // Both the report and the entry are checked, since the window could lose the text while the
  // report keeps it.
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(parts().email)), "me@example.com");
  EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(parts().includeLog)));
  EXPECT_FALSE(shown(parts().failure));
}

TEST_F(ReportWindowTest, WithoutASiteItSaysSoAsItOpensAndSendStaysOff) {
  // SetUp opened the window with a known site, so it is closed and reopened for the missing
  // address to take effect.
  gtk_button_clicked(GTK_BUTTON(parts().cancel));
  siteKnown = false;
  openWindow();
  EXPECT_TRUE(shown(parts().failure)) << "before any note is written";
  EXPECT_EQ(gtk_label_get_text(GTK_LABEL(parts().failureText)), std::string(kNoSiteMessage));
  type("It broke");
  EXPECT_EQ(report().note(), "It broke");
  EXPECT_FALSE(sensitive(parts().send));
  // gtk_button_clicked emits the signal even on an insensitive button, so the click handler is
  // reached here although a user could not press it.
  gtk_button_clicked(GTK_BUTTON(parts().send));
  EXPECT_TRUE(site.server.requests().empty());
  EXPECT_TRUE(shown(parts().failure));
}

TEST_F(ReportWindowTest, TheStripHidesTheAddTileAtThreeAndDropsAttachWhatFits) {
  // Empty until the callback runs, so has_value() marks the end of a drop. It is reset before each
  // further drop, or the wait would end at once on the earlier answer.
  std::optional<bool> accepted;
  window().dropUris({"file://" + png("a.png"), "file://" + png("b.png")},
                    [&](bool ok) { accepted = ok; });
  ASSERT_TRUE(run_until([&] { return accepted.has_value(); }));
  EXPECT_TRUE(*accepted);
  EXPECT_EQ(report().images().size(), 2u);
  EXPECT_TRUE(addTileShown());

  accepted.reset();
  // Two images are attached and the limit is three, so one of these three files fits. A drop
  // counts as accepted when at least one file was attached.
  window().dropUris({"file://" + png("c.png"), "file://" + png("d.png"), "file://" + png("e.png")},
                    [&](bool ok) { accepted = ok; });
  ASSERT_TRUE(run_until([&] { return accepted.has_value(); }));
  EXPECT_TRUE(*accepted) << "one of three attached";
  EXPECT_EQ(report().images().size(), 3u);
  EXPECT_FALSE(addTileShown());
  ASSERT_EQ(parts().removeButtons.size(), 3u);
  EXPECT_STREQ(gtk_widget_get_tooltip_text(parts().removeButtons[0]), "Don\u2019t send this image");

  // Removing one brings the tile back; non-images are refused.
  const std::string kept = report().images()[1].id;
  gtk_button_clicked(GTK_BUTTON(parts().removeButtons[0]));
  EXPECT_EQ(report().images().size(), 2u);
  EXPECT_EQ(report().images()[0].id, kept);
  EXPECT_TRUE(addTileShown());
  qm::testing::write_file(dir / "notes.txt", "words");
  accepted.reset();
  // One URI is a local file that is no image, the other is not a local file; neither attaches, so
  // the drop is refused as a whole.
  window().dropUris({"file://" + (dir / "notes.txt").string(), "https://example.com/x.png"},
                    [&](bool ok) { accepted = ok; });
  ASSERT_TRUE(run_until([&] { return accepted.has_value(); }));
  EXPECT_FALSE(*accepted);
  EXPECT_EQ(report().images().size(), 2u);
  EXPECT_EQ(ReportWindow::chooserTitle(1), "Choose up to 1 more");
}

// Averages brightness on a scale of 0 to 255. The three weights add up to 1, so white gives 255,
// black 0 and pure red about 54. Alpha is ignored, and a file that cannot be loaded gives -1.
double meanLuminance(const fs::path& file) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  if (!pixbuf) return -1;
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  const int n = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* p = gdk_pixbuf_get_pixels(pixbuf);
  double sum = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Rows start stride bytes apart, which can exceed w * n because of padding, and a pixel
      // takes 3 or 4 bytes depending on alpha.
      const guchar* px = p + y * stride + x * n;
      sum += 0.2126 * px[0] + 0.7152 * px[1] + 0.0722 * px[2];
    }
  }
  g_object_unref(pixbuf);
  return sum / (static_cast<double>(w) * h);
}

TEST_F(ReportWindowTest, PicturesOfBothFacesInLightAndDark) {
  const fs::path folder = fs::path(QM_UI_ARTIFACTS);
  type("The diff of a renamed file shows no lines.\nI expected the rename and its changes.");
  gtk_entry_set_text(GTK_ENTRY(parts().email), "me@example.com");
  window().dropUris({"file://" + png("a.png")}, [](bool) {});
  ASSERT_TRUE(run_until([&] { return report().images().size() == 1; }));
  // The form has to be pictured before Send, because a successful send switches the window to the
  // thank-you face.
  auto form = spawn(executor, host->snapshotWindow("report-form", folder));
  ASSERT_TRUE(run_until([&] { return form.done(); }));

  gtk_button_clicked(GTK_BUTTON(parts().send));
  // The gate is open by default, so the upload completes without a call to release().
  ASSERT_TRUE(run_until([&] { return report().phase().kind == ReportPhase::Kind::sent; }));
  auto thanks = spawn(executor, host->snapshotWindow("report-thanks", folder));
  ASSERT_TRUE(run_until([&] { return thanks.done(); }));

  int width = 0, height = 0;
  gtk_window_get_size(window().window(), &width, &height);
  EXPECT_EQ(width, 540);
  for (const char* stem : {"report-form", "report-thanks"}) {
    const fs::path light = folder / (std::string(stem) + "-light.png");
    const fs::path dark = folder / (std::string(stem) + "-dark.png");
    ASSERT_TRUE(fs::exists(light) && fs::exists(dark)) << stem;
    const double l = meanLuminance(light), d = meanLuminance(dark);
    // With means between 0 and 255, a gap above 60 shows that the theme really changed between the
    // two pictures.
    EXPECT_GT(l - d, 60) << stem << " light " << l << " dark " << d;
  }
  GdkPixbuf* picture = gdk_pixbuf_new_from_file((folder / "report-thanks-light.png").c_str(), nullptr);
  ASSERT_TRUE(picture);
  // The picture has one pixel for each unit of the window's size, so it shows the whole window
  // unscaled.
  EXPECT_EQ(gdk_pixbuf_get_width(picture), width);
  EXPECT_EQ(gdk_pixbuf_get_height(picture), height);
  g_object_unref(picture);
  // Starts as TRUE so that the check below fails if g_object_get does not write to it.
  gboolean dark = TRUE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  EXPECT_FALSE(dark) << "the preference is restored";
}

}  // namespace
}  // namespace qm::desktop

namespace qm::desktop {
namespace {

TEST(ReportScriptGate, AnOrdinaryRunPlaysNoScript) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  qm::testing::TempDir dir;
  GatedSite site;
  // Played, this script would open the window, set the note to x and send it to the site; the
  // checks at the end look for each of these effects.
  const testing::Vars script = {{"VELDMARK_APP_REPORT_SCRIPT", "open;note:x;send"},
                                {"VELDMARK_APP_TRACE", "1"},
                                {"VELDMARK_APP_SITE_URL", site.url()}};
  // Built from the given variables instead of the process's own environment, so the outcome does
  // not depend on how the tests were started.
  TestHooks plain(testing::snapshot(script));
  auto executor = GlibExecutor::create();
  SettingsStore store(dir.path(), "settings");
  ReportHost::Setup s;
  s.executor = executor;
  s.hooks = &plain;
  s.store = &store;
  ReportHost host(std::move(s));
  host.runScript();
  // What the script would do first is posted to the loop: run everything there is.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(host.window(), nullptr);
  EXPECT_EQ(host.report().note(), "");
  EXPECT_TRUE(site.server.requests().empty());
  // The trace variable is set as well, and it must have no more effect than the script.
  EXPECT_FALSE(plain.traceFile().has_value());
  EXPECT_EQ(host.report().phase(), ReportPhase::editing());
}

}  // namespace
}  // namespace qm::desktop

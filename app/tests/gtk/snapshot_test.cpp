// The PNG pictures on real windows: a web view's visible area and a window
// drawn over the theme's background, each written through a renamed temporary
// file whose size header matches the reported size.
#include "gtk/snapshot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/supervisor/server_controller.h"
#include "gtk/browser_window_controller.h"
#include "gtk/status_overlay.h"
#include "tests/core/support/supervisor_fakes.h"
#include "tests/gtk/web_rig.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using testing::run_until;
using testing::WebRig;

// Writes web views and windows to PNG files, then reads the files back to check them independently
// of the code that wrote them. A web view answers through a callback, which the fixture turns into
// a plain return value by running the main loop, while a window's picture is returned directly.
// The size check compares three sources: the reported text, the widget's allocation and the file's
// own header. Failures are judged by the error text and by what is left in the folder, and two
// tests also look at the pixels.
struct PngHeader {
  bool png = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The signature and the IHDR chunk that must open every PNG file.
PngHeader readHeader(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // Zeroed, so a file that is too short leaves known bytes behind instead of random ones.
  unsigned char b[24] = {};
  in.read(reinterpret_cast<char*>(b), sizeof b);
  PngHeader h;
  static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The 24 bytes are 8 of signature, 4 of chunk length, 4 of chunk type and 4 each for width and
  // height. The count is tested first, so a shorter file is never taken for a PNG.
  h.png = in.gcount() == 24 && std::equal(signature, signature + 8, b) &&
          std::string(reinterpret_cast<char*>(b + 12), 4) == "IHDR";
  // PNG stores numbers with the high byte first: 00 00 03 20 is 3 * 256 + 32 = 800. Each byte is
  // widened to unsigned before shifting, since a byte of 0x80 or more shifted by 24 would overflow
  // an int.
  auto be32 = [&](int at) {
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) |
           (std::uint32_t(b[at + 2]) << 8) | std::uint32_t(b[at + 3]);
  };
  // Filled in even when the signature did not match, so callers check png before they use the
  // size.
  h.width = be32(16);
  h.height = be32(20);
  return h;
}

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  // Directory iteration leaves out just "." and "..", so a temporary file with a leading dot would
  // be listed as well.
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  // The iteration order is unspecified; sorting makes the list comparable.
  std::sort(names.begin(), names.end());
  return names;
}

void keepArtifact(const fs::path& file, const std::string& name) {
  // Errors land here and are dropped: failing to keep a copy of a picture must not fail the test.
  std::error_code ec;
  fs::create_directories(QM_UI_ARTIFACTS, ec);
  fs::copy_file(file, fs::path(QM_UI_ARTIFACTS) / name, fs::copy_options::overwrite_existing, ec);
}

class Snapshot : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

  Picture webPicture(WebView& web, const fs::path& path) {
    // Empty means no answer yet, which differs from an answer that carries an error.
    std::optional<Picture> picture;
    writeWebViewPicture(web, path, [&](Picture p) { picture = std::move(p); });
    EXPECT_TRUE(run_until([&] { return picture.has_value(); }));
    // Without an answer the caller gets a picture with an error text, so its own check fails with
    // a readable message instead of reading an empty optional.
    return picture.value_or(Picture{"", "no answer"});
  }
};

TEST(PictureSize, IsWidthTimesHeightWithNothingBetween) {
  EXPECT_EQ(pictureSize(800, 600), "800x600");
  // A zero is printed like any other number; the function does not treat an empty picture
  // specially.
  EXPECT_EQ(pictureSize(1, 0), "1x0");
}

TEST_F(Snapshot, AWebViewPictureIsAPngOfTheVisibleAreaAndReplacesAnEarlierFile) {
  WebRig rig;
  auto page = rig.open(rig.site->origin() + "/");
  ASSERT_TRUE(page);
  const fs::path folder = rig.dir / "pictures";
  fs::create_directories(folder);
  const fs::path file = folder / "page.png";
  // An earlier file under the final name, so the picture has to replace something.
  qm::testing::write_file(file, "an older file");

  const Picture p = webPicture(*page->web, file);
  ASSERT_TRUE(p.ok()) << p.error;
  // The expected size is the widget's allocation, which is the visible area, not the full length
  // of the page.
  const int w = gtk_widget_get_allocated_width(page->web->widget());
  const int h = gtk_widget_get_allocated_height(page->web->widget());
  EXPECT_EQ(p.size, pictureSize(w, h));
  const PngHeader header = readHeader(file);
  ASSERT_TRUE(header.png);
  // The size in the file is compared with the reported one as text, so both go through the same
  // formatting.
  EXPECT_EQ(pictureSize(int(header.width), int(header.height)), p.size);
  EXPECT_EQ(entries(folder), std::vector<std::string>{"page.png"}) << "no temporary file left";
  keepArtifact(file, "snapshot-web-view.png");
}

TEST_F(Snapshot, AFailedWriteGivesTheFileSystemsTextAndLeavesNoFile) {
  WebRig rig;
  auto page = rig.open(rig.site->origin() + "/");
  ASSERT_TRUE(page);
  // The folder is missing, so not even a temporary file can be created. Both writers must report
  // ENOENT in the system's words.
  const fs::path missing = rig.dir / "no-such-folder";
  const Picture web = webPicture(*page->web, missing / "page.png");
  EXPECT_FALSE(web.ok());
  EXPECT_EQ(web.error, std::system_category().message(ENOENT));
  const Picture window = writeWindowPicture(GTK_WINDOW(page->window), missing / "window.png");
  EXPECT_EQ(window.error, std::system_category().message(ENOENT));
  // The writers must not create a missing folder on their own.
  EXPECT_FALSE(fs::exists(missing));

  // A folder in the way of the file: the rename fails and the temporary file goes.
  const fs::path folder = rig.dir / "taken";
  // The target name is taken by a folder with something in it, and a file cannot be renamed over a
  // folder. Unlike the case above, the failure comes after the picture has been written.
  fs::create_directories(folder / "page.png" / "inside");
  const Picture blocked = webPicture(*page->web, folder / "page.png");
  EXPECT_FALSE(blocked.ok());
  // The exact text is left open here; it only has to say something.
  EXPECT_FALSE(blocked.error.empty());
  // One entry, the blocking folder, shows that the temporary file was removed after the failed
  // rename.
  EXPECT_EQ(entries(folder), std::vector<std::string>{"page.png"});
  EXPECT_TRUE(fs::is_directory(folder / "page.png"));
}

TEST_F(Snapshot, AWindowPictureShowsNativeWidgetsOverAnOpaqueThemeBackground) {
  qm::testing::TempDir dir;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 200);
  // An empty box paints nothing of its own; a label over it paints red.
  GtkWidget* overlay = gtk_overlay_new();
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(overlay), box);
  GtkWidget* label = gtk_label_new("overlay");
  // Aligned to the start on both axes with a requested size of 100 by 50, the label covers the top
  // left corner, where pixel (10, 10) is read later.
  gtk_widget_set_halign(label, GTK_ALIGN_START);
  gtk_widget_set_valign(label, GTK_ALIGN_START);
  gtk_widget_set_size_request(label, 100, 50);
  GtkCssProvider* css = gtk_css_provider_new();
  // Text and background share one red, so the pixel read later is red even if it falls on a
  // letter.
  gtk_css_provider_load_from_data(css, "label { background-color: #ff0000; color: #ff0000; }", -1,
                                  nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(label), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context holds its own reference, so the provider stays in force after this one is
  // dropped.
  g_object_unref(css);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), label);
  gtk_container_add(GTK_CONTAINER(window), overlay);
  gtk_widget_show_all(window);
  // The allocation comes from the main loop after the window is shown; a picture taken earlier
  // would have the wrong size.
  ASSERT_TRUE(run_until([&] { return gtk_widget_get_allocated_width(overlay) >= 320; }));

  const fs::path file = dir / "window.png";
  const Picture p = writeWindowPicture(GTK_WINDOW(window), file);
  ASSERT_TRUE(p.ok()) << p.error;
  const int w = gtk_widget_get_allocated_width(overlay);
  const int h = gtk_widget_get_allocated_height(overlay);
  EXPECT_EQ(p.size, pictureSize(w, h));
  const PngHeader header = readHeader(file);
  ASSERT_TRUE(header.png);
  EXPECT_EQ(pictureSize(int(header.width), int(header.height)), p.size);

  cairo_surface_t* read = cairo_image_surface_create_from_png(file.c_str());
  // Cairo reports a failed load through the surface's status and not through a null pointer.
  ASSERT_EQ(cairo_surface_status(read), CAIRO_STATUS_SUCCESS);
  // Cairo requires a flush before the pixel memory is read directly.
  cairo_surface_flush(read);
  const unsigned char* data = cairo_image_surface_get_data(read);
  // Rows may be padded, so the distance between them comes from cairo and is not taken to be width
  // times 4.
  const int stride = cairo_image_surface_get_stride(read);
  // A pixel is one 32-bit number with alpha in the top byte, then red, green and blue. Pixel (10,
  // 10) starts at 10 * stride + 40.
  auto pixel = [&](int x, int y) {
    return *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
  };
  // The mask drops the alpha byte, leaving red as 0x00ff0000.
  EXPECT_EQ(pixel(10, 10) & 0x00ffffffu, 0x00ff0000u) << "the label's red";
  // Five pixels in from the bottom right lies just the empty box. Shifting by 24 leaves the alpha,
  // which must be full because the window's background was painted first.
  EXPECT_EQ(pixel(w - 5, h - 5) >> 24, 0xffu) << "the background is opaque where no widget paints";
  cairo_surface_destroy(read);
  keepArtifact(file, "snapshot-window.png");
  gtk_widget_destroy(window);
}

TEST_F(Snapshot, AWindowPictureShowsTheStatusOverlayOfAStartingServer) {
  WebRig web;
  testing::SupervisorRig sup;
  // The supervisor's server is expected on the port where the stub site listens.
  sup.settings->port.set(web.site->port());
  sup.controller->start();  // launched, not answering yet
  sup.run();
  ASSERT_EQ(sup.phase().kind, ServerPhase::Kind::starting);
  // The context carries plain pointers into the two rigs. Both are declared before the tab, so
  // they outlive it.
  BrowserWindowController::Context c;
  c.executor = web.executor;
  c.bridge = web.bridge.get();
  c.server = sup.controller.get();
  c.settings = sup.settings.get();
  c.hooks = &sup.hooks;
  auto tab = BrowserWindowController::create(std::nullopt, c);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 900, 640);
  gtk_container_add(GTK_CONTAINER(window), tab->widget());
  gtk_widget_show_all(window);
  ASSERT_TRUE(run_until([&] {
    // Two queues have to move: run_until turns the GTK loop and this call runs the supervisor's
    // executor, which the overlay's state depends on.
    sup.run();
    return gtk_widget_get_mapped(tab->overlay().widget()) &&
           gtk_widget_get_allocated_width(tab->widget()) >= 900;
  }));
  // Lets layout and drawing queued by the mapping settle before the picture is taken.
  run_until([] { return !gtk_events_pending(); });

  const fs::path file = web.dir / "starting.png";
  const Picture p = writeWindowPicture(GTK_WINDOW(window), file);
  ASSERT_TRUE(p.ok()) << p.error;
  EXPECT_EQ(p.size, pictureSize(gtk_widget_get_allocated_width(tab->widget()),
                                gtk_widget_get_allocated_height(tab->widget())));
  // The overlay's text is drawn: the picture holds more than its background.
  cairo_surface_t* read = cairo_image_surface_create_from_png(file.c_str());
  ASSERT_EQ(cairo_surface_status(read), CAIRO_STATUS_SUCCESS);
  const unsigned char* data = cairo_image_surface_get_data(read);
  const int stride = cairo_image_surface_get_stride(read);
  // Every second pixel of every second row is enough: at 900 by 640 that is 450 * 320 = 144000
  // samples.
  std::set<std::uint32_t> colours;
  for (int y = 0; y < cairo_image_surface_get_height(read); y += 2) {
    for (int x = 0; x < cairo_image_surface_get_width(read); x += 2) {
      colours.insert(*reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4));
    }
  }
  cairo_surface_destroy(read);
  // A flat background would give one colour. The smoothed edges of text add many shades, so more
  // than eight means that text was drawn.
  EXPECT_GT(colours.size(), 8u);
  keepArtifact(file, "snapshot-window-starting.png");
  // The tab is closed while its widget is still in the window, then the window is destroyed.
  tab->close();
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace qm::desktop

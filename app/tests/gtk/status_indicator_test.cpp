// The status item's symbolic icon and its tray indicator on the virtual display,
// whose session bus has no tray host.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "core/shell/status_item.h"
#include "gtk/icons.h"
#include "gtk/status_indicator.h"
#include "support/temp_dir.h"

namespace qm::desktop {
namespace {

// The glyph as the desktop's panel gets it: looked up by the indicator's icon
// name in the folder the indicator names, and loaded as a symbolic icon in the
// panel's foreground colour.
struct RenderedIcon {
  // Owned by this object, and null when the lookup or the loading failed. Tests check it before
  // they read pixels.
  GdkPixbuf* pixbuf = nullptr;
  // What the theme lookup says about the icon, recorded before it is loaded.
  bool symbolic = false;
  RenderedIcon(const std::filesystem::path& folder, const GdkRGBA& fg) {
    // A new theme object with its search path replaced, so an icon of the same name installed on
    // the machine cannot be picked up from the usual folders.
    GtkIconTheme* theme = gtk_icon_theme_new();
    const gchar* path[] = {folder.c_str()};
    gtk_icon_theme_set_search_path(theme, path, 1);
    // With the size forced, the result is scaled to 32 pixels, which is the grid the test's
    // coordinates are given in.
    GtkIconInfo* info =
        gtk_icon_theme_lookup_icon(theme, Icons::kStatusBarName, 32, GTK_ICON_LOOKUP_FORCE_SIZE);
    if (info) {
      symbolic = gtk_icon_info_is_symbolic(info);
      gboolean wasSymbolic = FALSE;
      // Just the foreground colour is passed. The null arguments leave the success, warning and
      // error colours at their defaults, and a failed load gives a null pixbuf.
      pixbuf = gtk_icon_info_load_symbolic(info, &fg, nullptr, nullptr, nullptr, &wasSymbolic,
                                           nullptr);
      g_object_unref(info);
    }
    g_object_unref(theme);
  }
  ~RenderedIcon() {
    if (pixbuf) g_object_unref(pixbuf);
  }
  // Red, green, blue and alpha of one pixel.
  std::array<int, 4> at(int x, int y) const {
    // Rows are rowstride bytes apart, which may be more than width times channels, so the offset
    // is y * rowstride + x * channels.
    const guchar* p = gdk_pixbuf_read_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) +
                      x * gdk_pixbuf_get_n_channels(pixbuf);
    // A picture without an alpha channel has no fourth byte to read, so it counts as fully opaque.
    return {p[0], p[1], p[2], gdk_pixbuf_get_has_alpha(pixbuf) ? p[3] : 255};
  }
  int alpha(int x, int y) const { return at(x, y)[3]; }
};

TEST(StatusIcon, ThePanelRecoloursTheSquareTheLinesAndTheRingAndNothingElse) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  qm::testing::TempDir dir;
  const auto file = Icons::writeStatusBarIcon(dir / "icons");
  ASSERT_TRUE(file);
  // The file must carry the icon's name plus ".svg", or the theme lookup in RenderedIcon would not
  // find it.
  EXPECT_EQ(file->filename(), std::string(Icons::kStatusBarName) + ".svg");
  // A dark panel's light text, and a light panel's dark text.
  const struct {
    const char* panel;
    GdkRGBA fg;
    std::array<int, 3> rgb;
  } panels[] = {{"dark", {1, 1, 1, 1}, {255, 255, 255}},
                {"light", {0x20 / 255.0, 0x40 / 255.0, 0x60 / 255.0, 1}, {0x20, 0x40, 0x60}}};
  for (const auto& panel : panels) {
    SCOPED_TRACE(panel.panel);
    const RenderedIcon px(dir / "icons", panel.fg);
    ASSERT_TRUE(px.pixbuf);
    // GTK recolours only symbolic icons, which it knows by the "-symbolic" ending of the name.
    // Without that the glyph would keep its own colours on both panels.
    EXPECT_TRUE(px.symbolic);
    // The points below are meant for a 32 pixel grid and would miss their shapes at another size.
    ASSERT_EQ(gdk_pixbuf_get_width(px.pixbuf), 32);
    // Points on the strokes are paired with points just beside them, so a shape that is too long,
    // filled in or moved fails at a named place. For example, (12, 11) is on the first line and
    // (17, 11) is past its end.
    const struct {
      const char* what;
      int x, y;
      bool inked;
    } points[] = {
        {"square, left edge", 2, 16, true},
        {"square, top edge", 16, 2, true},
        {"square, right edge", 29, 16, true},
        {"square, bottom edge", 16, 29, true},
        {"first line", 12, 11, true},
        {"second line", 17, 16, true},
        {"third line", 14, 21, true},
        {"ring, top", 23, 8, true},
        {"ring, left", 20, 11, true},
        {"rounded corner", 0, 0, false},
        {"rounded corner, inside", 2, 2, false},
        {"left of the lines", 5, 16, false},
        {"past the first line", 17, 11, false},
        {"past the third line", 19, 21, false},
        {"below the lines", 16, 25, false},
        {"inside the ring", 23, 11, false},
        {"outside", 31, 31, false},
    };
    for (const auto& p : points) {
      SCOPED_TRACE(p.what);
      // Any alpha above zero counts as ink, so a smoothed edge pixel passes as part of its shape.
      EXPECT_EQ(px.alpha(p.x, p.y) > 0, p.inked) << px.alpha(p.x, p.y);
    }
    // Covered pixels carry the panel's colour, not a colour of the icon's own.
    const auto covered = px.at(12, 16);
    // This point lies inside the second line, away from its edges, so it must be fully opaque.
    EXPECT_EQ(covered[3], 255);
    EXPECT_EQ((std::array<int, 3>{covered[0], covered[1], covered[2]}), panel.rgb);
    // A pixbuf keeps colour apart from alpha, so even a pixel that is partly covered shows the
    // panel's full colour.
    const auto edge = px.at(2, 16);
    EXPECT_EQ((std::array<int, 3>{edge[0], edge[1], edge[2]}), panel.rgb);
  }
}

TEST(StatusIcon, TheFileIsReplacedWholeAndAFolderThatCannotBeMadeGivesNothing) {
  qm::testing::TempDir dir;
  std::filesystem::create_directories(dir / "icons");
  // A file from an earlier run, which must be gone entirely and not just overwritten at its start.
  std::ofstream(dir / "icons" / (std::string(Icons::kStatusBarName) + ".svg")) << "old";
  const auto file = Icons::writeStatusBarIcon(dir / "icons");
  ASSERT_TRUE(file);
  std::ifstream in(*file);
  // The whole file is compared with the source text, so leftovers or a cut-off write would fail.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), Icons::statusBarSvg());
  // A plain file stands where a parent folder is needed, so "file/icons" cannot be created and the
  // call returns an empty result.
  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(Icons::writeStatusBarIcon(dir / "file/icons"));
}

TEST(StatusIndicator, IsMadeAndDroppedCleanlyWithoutATrayHost) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  // A GLib critical from either step fails the test at once.
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
  qm::testing::TempDir dir;
  GSimpleActionGroup* actions = g_simple_action_group_new();
  GSimpleAction* open = g_simple_action_new("open-from-status-item", nullptr);
  // Declared outside the loop, so the count runs on over both rounds.
  int opened = 0;
  g_signal_connect(
      open, "activate",
      G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer n) { ++*static_cast<int*>(n); }), &opened);
  g_action_map_add_action(G_ACTION_MAP(actions), G_ACTION(open));
  // The indicator only activates actions by name: any action group serves.
  GApplication* app = reinterpret_cast<GApplication*>(actions);
  // The second round makes an indicator with the same id and folder after the first is gone, so
  // anything left behind by the first would get in its way.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto indicator = std::make_unique<StatusIndicator>(StatusItemController::menu(), app,
                                                       dir / "icons", "quillmere-test");
    indicator->setSummary("Running on localhost:8788");
    // No test code wrote this file: making the indicator put it there, in a folder that did not
    // exist.
    EXPECT_TRUE(std::filesystem::exists(dir / "icons/quillmere-status-symbolic.svg"));
    EXPECT_STREQ(app_indicator_get_icon(indicator->indicator()), Icons::kStatusBarName);
    EXPECT_STREQ(app_indicator_get_title(indicator->indicator()), "Quillmere");
    GList* items = gtk_container_get_children(GTK_CONTAINER(indicator->menu()));
    // One widget per menu entry. The positions used below rely on this match and on the order of
    // StatusItemController::menu().
    ASSERT_EQ(g_list_length(items), StatusItemController::menu().size());
    auto* summary = GTK_MENU_ITEM(g_list_nth_data(items, 0));
    EXPECT_STREQ(gtk_menu_item_get_label(summary), "Running on localhost:8788");
    // The summary is there to be read, not chosen.
    EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(summary)));
    auto* openItem = GTK_MENU_ITEM(g_list_nth_data(items, 2));
    EXPECT_STREQ(gtk_menu_item_get_label(openItem), "Open Quillmere");
    EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(openItem)));
    // The action runs before this call returns, so the counter can be checked at once: 1 in the
    // first round and 2 in the second.
    gtk_menu_item_activate(openItem);
    EXPECT_EQ(opened, round + 1);
    // The group holds just the open action. This item has nothing to activate, so it must be
    // greyed out.
    auto* restart = GTK_WIDGET(g_list_nth_data(items, 6));
    EXPECT_FALSE(gtk_widget_get_sensitive(restart)) << "no such action yet";
    g_list_free(items);
    // Runs what the indicator has queued, without blocking, while it still exists.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    indicator.reset();
    // The loop is drained again after the drop, so a callback that outlived the indicator would
    // run here and not in a later test.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  // The map took its own reference when the action was added, so this one is released separately.
  g_object_unref(open);
  g_object_unref(actions);
}

}  // namespace
}  // namespace qm::desktop

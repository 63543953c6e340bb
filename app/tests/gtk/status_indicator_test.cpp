// The status item's drawn icon and its tray indicator on the virtual display,
// whose session bus has no tray host.
#include <cairo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include "core/shell/status_item.h"
#include "gtk/icons.h"
#include "gtk/status_indicator.h"
#include "support/temp_dir.h"

namespace qm::desktop {
namespace {

struct Pixels {
  cairo_surface_t* surface;
  explicit Pixels(int size)
      : surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size)) {}
  ~Pixels() { cairo_surface_destroy(surface); }
  std::uint32_t at(int x, int y) const {
    cairo_surface_flush(surface);
    const auto* row =
        cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
    return reinterpret_cast<const std::uint32_t*>(row)[x];
  }
  int alpha(int x, int y) const { return static_cast<int>(at(x, y) >> 24); }
};

TEST(StatusIcon, At32PixelsItInksTheSquareTheLinesAndTheRingOnly) {
  Pixels px(32);
  cairo_t* cr = cairo_create(px.surface);
  ASSERT_TRUE(Icons::drawStatusBar(cr, 32));
  cairo_destroy(cr);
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
    EXPECT_EQ(px.alpha(p.x, p.y) > 0, p.inked) << px.alpha(p.x, p.y);
  }
  // Fully covered pixels carry the symbolic grey.
  EXPECT_EQ(px.at(12, 16) & 0xffffff, 0xbebebeu);
  EXPECT_EQ(px.alpha(12, 16), 255);
}

TEST(StatusIcon, WithoutAContextNothingIsDrawnAndItSaysSo) {
  EXPECT_FALSE(Icons::drawStatusBar(nullptr, 32));
  qm::testing::TempDir dir;
  const auto file = Icons::writeStatusBarPng(dir / "icons", 32);
  ASSERT_TRUE(file);
  cairo_surface_t* png = cairo_image_surface_create_from_png(file->c_str());
  EXPECT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(png), 32);
  cairo_surface_destroy(png);
}

TEST(StatusIndicator, IsMadeAndDroppedCleanlyWithoutATrayHost) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  // A GLib critical from either step fails the test at once.
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
  qm::testing::TempDir dir;
  GSimpleActionGroup* actions = g_simple_action_group_new();
  GSimpleAction* open = g_simple_action_new("open-from-status-item", nullptr);
  int opened = 0;
  g_signal_connect(
      open, "activate",
      G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer n) { ++*static_cast<int*>(n); }), &opened);
  g_action_map_add_action(G_ACTION_MAP(actions), G_ACTION(open));
  // The indicator only activates actions by name: any action group serves.
  GApplication* app = reinterpret_cast<GApplication*>(actions);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto indicator = std::make_unique<StatusIndicator>(StatusItemController::menu(), app,
                                                       dir / "icons", "quillmere-test");
    indicator->setSummary("Running on localhost:8788");
    EXPECT_TRUE(std::filesystem::exists(dir / "icons/quillmere-status.png"));
    EXPECT_STREQ(app_indicator_get_title(indicator->indicator()), "Quillmere");
    GList* items = gtk_container_get_children(GTK_CONTAINER(indicator->menu()));
    ASSERT_EQ(g_list_length(items), StatusItemController::menu().size());
    auto* summary = GTK_MENU_ITEM(g_list_nth_data(items, 0));
    EXPECT_STREQ(gtk_menu_item_get_label(summary), "Running on localhost:8788");
    EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(summary)));
    auto* openItem = GTK_MENU_ITEM(g_list_nth_data(items, 2));
    EXPECT_STREQ(gtk_menu_item_get_label(openItem), "Open Quillmere");
    EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(openItem)));
    gtk_menu_item_activate(openItem);
    EXPECT_EQ(opened, round + 1);
    auto* restart = GTK_WIDGET(g_list_nth_data(items, 6));
    EXPECT_FALSE(gtk_widget_get_sensitive(restart)) << "no such action yet";
    g_list_free(items);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    indicator.reset();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  g_object_unref(open);
  g_object_unref(actions);
}

}  // namespace
}  // namespace qm::desktop

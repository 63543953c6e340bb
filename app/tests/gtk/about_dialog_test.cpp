// The about dialog as the app shows it from its build tree, where the icon
// theme has no icon of the app's: the window icon stands in for the logo, and
// the version reads as a person expects.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "core/platform/app_info.h"
#include "gtk/gtk_shell_ui.h"

namespace qm::desktop {
namespace {

GtkAboutDialog* aboutDialog() {
  GtkAboutDialog* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    if (GTK_IS_ABOUT_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found = GTK_ABOUT_DIALOG(l->data);
  }
  g_list_free(all);
  return found;
}

TEST(AboutDialog, TheWindowIconIsTheLogoWhereTheThemeLacksTheAppsIcon) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  const std::string appId(AppInfo::appId);
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), appId.c_str())) {
    GTEST_SKIP() << "the app's icon is installed on this machine";
  }
  // The window icon, as the app reads it from the tree's icon file.
  GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 48, 48);
  gdk_pixbuf_fill(icon, 0x3584e4ff);
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);

  GtkShellUi ui;
  ui.showAbout("credits");
  GtkAboutDialog* about = aboutDialog();
  ASSERT_TRUE(about);
  EXPECT_EQ(gtk_about_dialog_get_logo_icon_name(about), nullptr)
      << "a name the theme lacks shows the missing-image icon";
  GdkPixbuf* logo = gtk_about_dialog_get_logo(about);
  ASSERT_TRUE(logo);
  EXPECT_EQ(gdk_pixbuf_get_width(logo), 128);
  EXPECT_EQ(gtk_about_dialog_get_version(about),
            AppInfo::versionText(AppInfo::version, AppInfo::build));
  gtk_widget_destroy(GTK_WIDGET(about));
}

}  // namespace
}  // namespace qm::desktop

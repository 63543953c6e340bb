// The update checker's notice as the desktop gets it: a registered application
// on the private test bus sends it, and a stand-in notification service on that
// bus receives it.
#include "gtk/update_notice.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fstream>

#include "core/settings/settings_store.h"
#include "core/platform/test_hooks.h"
#include "core/updates/updates.h"
#include "gtk/glib_executor.h"
#include "support/temp_dir.h"
#include "tests/core/support/support.h"
#include "tests/support/notification_service.h"
#include "tests/support/run_until.h"
#include "tests/support/test_application.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;

TEST(UpdateNotice, TheAutomaticCheckSendsItsTextToTheDesktopsNotificationService) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  testing::NotificationService service;
  ASSERT_TRUE(testing::run_until([&] { return service.owned(); }));
  testing::TestApplication app("org.quillmere.Quillmere.noticetest");
  ASSERT_TRUE(app.registered());

  // An isolated run whose feed names a newer version with its page.
  qm::testing::TempDir dir;
  std::ofstream(dir / "feed.json")
      << R"({"version":"2.1.0","build":"210","url":"https://quillmere.org/2.1.0"})";
  fs::create_directories(dir / "run");
  const TestHooks hooks(testing::snapshot(
      {{"VELDMARK_APP_DATA", (dir / "run").string()},
       {"VELDMARK_APP_FEED_URL", "file://" + (dir / "feed.json").string()}}));
  SettingsStore store(dir / "prefs", "test");
  auto executor = GlibExecutor::create();
  FileFeedReader reader(executor);
  Updates::Setup s;
  s.executor = executor;
  s.hooks = &hooks;
  s.store = &store;
  s.reader = &reader;
  s.notify = [&app](const std::string& text, const std::optional<std::string>& url) {
    sendUpdateNotice(G_APPLICATION(app.get()), text, url);
  };
  s.key = "key";
  s.build = "200";
  Updates updates(std::move(s));
  updates.start();

  ASSERT_TRUE(testing::run_until([&] { return !service.notices().empty(); }))
      << "no notice reached the notification service";
  const auto& notice = service.notices().front();
  EXPECT_EQ(notice.summary, "Quillmere");
  EXPECT_EQ(notice.body, "Quillmere 2.1.0 is available.");
  // Clicking it runs the default action, which opens the record's page.
  ASSERT_GE(notice.actions.size(), 2u);
  EXPECT_EQ(notice.actions[0], "default");
  EXPECT_EQ(service.notices().size(), 1u);
}

}  // namespace
}  // namespace qm::desktop

// The settings window and the login switch in the running app: the window is
// made once and keeps its fixed size, and the "launch-at-login" action, driven
// over the session bus as the desktop would, registers and removes the
// autostart entry of this very executable in the run's own config folder.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>

#include "support/temp_dir.h"
#include "support/wait.h"
#include "tests/main/app_run.h"
#include "tests/support/x_input.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::testing::eventually;
using testing::AppRun;
using testing::waitWithin;

GVariant* call(const AppRun& run, const char* method, GVariant* args) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, run.applicationId().c_str(), run.objectPath().c_str(), "org.gtk.Actions", method, args,
      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  return reply;
}

bool setLoginState(const AppRun& run, bool on) {
  GVariant* reply =
      call(run, "SetState",
           g_variant_new("(sva{sv})", "launch-at-login", g_variant_new_boolean(on), nullptr));
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

// The action's state as the bus describes it; nothing when it is not offered.
std::optional<bool> loginState(const AppRun& run) {
  GVariant* reply = call(run, "Describe", g_variant_new("(s)", "launch-at-login"));
  if (!reply) return std::nullopt;
  gboolean enabled = FALSE;
  GVariantIter* state = nullptr;
  g_variant_get(reply, "((bgav))", &enabled, nullptr, &state);
  std::optional<bool> out;
  GVariant* value = nullptr;
  if (g_variant_iter_next(state, "v", &value)) {
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) out = g_variant_get_boolean(value);
    g_variant_unref(value);
  }
  g_variant_iter_free(state);
  g_variant_unref(reply);
  return out;
}

TEST(SettingsProcess, TheLoginActionOnTheBusWritesAndRemovesTheAutostartEntry) {
  AppRun run;
  const pid_t app = run.start();
  ASSERT_TRUE(eventually([&] { return loginState(run).has_value(); })) << run.trace();
  EXPECT_EQ(loginState(run), false);
  const fs::path entry = run.home.config / "autostart/org.quillmere.Quillmere.desktop";

  ASSERT_TRUE(setLoginState(run, true));
  ASSERT_TRUE(eventually([&] { return loginState(run) == true; }));
  const std::string text = qm::testing::read_file(entry);
  EXPECT_NE(text.find("\nExec=" + fs::canonical(QM_APP_BINARY).string() + " --login-item\n"),
            std::string::npos)
      << text;

  ASSERT_TRUE(setLoginState(run, false));
  ASSERT_TRUE(eventually([&] { return loginState(run) == false; }));
  EXPECT_FALSE(fs::exists(entry));

  // Blocked by a file where the folder should be: the state stays off.
  fs::remove_all(run.home.config / "autostart");
  { std::ofstream(run.home.config / "autostart") << "in the way"; }
  ASSERT_TRUE(setLoginState(run, true));
  EXPECT_EQ(loginState(run), false);

  run.activate("quit");
  const auto status = waitWithin(app, 30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST(SettingsProcess, ShowSettingsTwiceMakesOneWindowOfTheFixedSize) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  testing::XInput input;
  ASSERT_TRUE(input.ok());
  AppRun run;
  const pid_t app = run.start();
  ASSERT_TRUE(eventually([&] { return loginState(run).has_value(); }));
  ASSERT_TRUE(run.activate("show-settings"));
  std::optional<testing::WindowBox> box;
  ASSERT_TRUE(eventually([&] { return (box = input.find("Quillmere Settings")).has_value(); }));
  EXPECT_EQ(box->width, 620);
  EXPECT_EQ(box->height, 560);
  const int mapped = input.mappedTopLevels();
  ASSERT_TRUE(run.activate("show-settings"));
  // A second request is answered on the app's loop; the bus call returning
  // means it ran, so the count is final.
  EXPECT_TRUE(loginState(run).has_value());
  EXPECT_EQ(input.mappedTopLevels(), mapped);

  run.activate("quit");
  const auto status = waitWithin(app, 30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// The regular files under `root`, relative to it.
std::vector<std::string> filesUnder(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SettingsProcess, InstallAgentSkillWritesTheThreeCopiesFromTheAppsShareFolderOnly) {
  AppRun run;
  const pid_t app = run.start();
  ASSERT_TRUE(eventually([&] { return loginState(run).has_value(); }));
  // The action's call returns once the install has run.
  ASSERT_TRUE(run.activate("install-agent-skill"));
  EXPECT_EQ(filesUnder(run.home.home),
            (std::vector<std::string>{".agents/skills/quillmere/SKILL.md",
                                      ".claude/skills/quillmere/SKILL.md",
                                      ".copilot/skills/quillmere/SKILL.md"}));
  const std::string skill =
      qm::testing::read_file(fs::path(QM_APP_BINARY).parent_path().parent_path() /
                             "share/quillmere/skills/quillmere/SKILL.md");
  EXPECT_FALSE(skill.empty());
  EXPECT_EQ(qm::testing::read_file(run.home.home / ".claude/skills/quillmere/SKILL.md"), skill);
  quit(run, app);

  // A copy of the program with no share folder beside it has no skill to give.
  AppRun bare;
  fs::create_directories(bare.home.dir / "bare/bin");
  bare.program = bare.home.dir / "bare/bin/quillmere";
  fs::copy_file(QM_APP_BINARY, bare.program);
  bare.extra["VELDMARK_SERVER_BINARY"] =
      (fs::path(QM_APP_BINARY).parent_path() / "quillmere-server").string();
  const pid_t other = bare.start();
  ASSERT_TRUE(eventually([&] { return loginState(bare).has_value(); }));
  ASSERT_TRUE(bare.activate("install-agent-skill"));
  EXPECT_EQ(filesUnder(bare.home.home), std::vector<std::string>{});
  quit(bare, other);
}

}  // namespace
}  // namespace qm::desktop

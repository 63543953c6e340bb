// The menu bar and the recovery in the running app: keys typed on the virtual
// display reach the app's accelerators and, through the edit actions, the
// page's focused input; a damaged database is replaced by its sound backup.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include "support/temp_dir.h"
#include "support/wait.h"
#include "tests/core/sqlite_files.h"
#include "tests/main/app_run.h"
#include "tests/support/screenshot.h"
#include "tests/support/x_input.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::testing::eventually;
using testing::AppRun;
using testing::waitWithin;
using testing::XInput;

bool traced(const AppRun& run, const std::string& category, const std::string& message) {
  const auto lines = run.traced(category);
  return std::find(lines.begin(), lines.end(), message) != lines.end();
}

void quit(const AppRun& run, pid_t app) {
  run.activate("quit");
  const auto status = waitWithin(app, 30s);
  ASSERT_TRUE(status) << "the app did not end";
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// Runs what is pending on this process's main loop (clipboard requests among it).
void pump() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

void setClipboard(const std::string& text) {
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), -1);
  pump();
}

std::string clipboardText() {
  pump();
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

TEST(MenuProcess, CopyAndPasteKeysReachThePagesInputAndTheFileMenuOpens) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  XInput input;
  ASSERT_TRUE(input.ok());
  AppRun run;
  const pid_t app = run.start();
  ASSERT_TRUE(eventually([&] { return traced(run, "page", "committed /"); })) << run.trace();
  std::optional<testing::WindowBox> box;
  ASSERT_TRUE(eventually([&] { return (box = input.find("home")).has_value(); }));

  // A click into the input: under the menu bar (no tab bar with one tab), the
  // fixture's heading, path and counts lines come first. The focused input
  // shows its blue focus ring.
  input.click(box->x + 60, box->y + 197);
  ASSERT_TRUE(eventually([&] {
    pump();
    const auto shot = testing::takeScreenshot("app-input-focused");
    return shot && shot->count(0x5c9be7, 3) > 300;
  }));
  // Typed keys reach the page one after another while the shortcuts' edit
  // commands do not wait for them, so the text comes from the clipboard,
  // which this process holds (and serves while it waits).
  setClipboard("quill");
  for (const char* combo : {"ctrl+v", "ctrl+v", "ctrl+a", "ctrl+c"}) input.key(combo);
  EXPECT_TRUE(eventually([&] { return clipboardText() == "quillquill"; })) << clipboardText();
  // Cut empties the input; two pastes and a copy give the text back doubled.
  for (const char* combo : {"ctrl+a", "ctrl+x", "ctrl+v", "ctrl+v", "ctrl+a", "ctrl+c"}) {
    input.key(combo);
  }
  EXPECT_TRUE(eventually([&] { return clipboardText() == "quillquillquillquill"; }))
      << clipboardText();

  // F10 opens the menu bar's first menu; one to the right is File, a window of its own.
  const int before = input.mappedTopLevels();
  input.key("F10");
  input.key("Right");
  ASSERT_TRUE(eventually([&] { return input.mappedTopLevels() > before; }));
  std::optional<testing::Screenshot> shot;
  // Drawn, the menu is a white panel over the page's beige.
  EXPECT_TRUE(eventually([&] {
    shot = testing::takeScreenshot("app-file-menu");
    return shot && shot->count(0xffffff, 0) > 20000;
  })) << (shot ? shot->file.string() : "no screenshot");
  input.key("Escape");
  input.key("Escape");
  quit(run, app);
}

TEST(MenuProcess, ADamagedDatabaseIsReplacedByItsNewestSoundBackup) {
  AppRun run;
  run.extra["VELDMARK_APP_RESTORE_ANSWER"] = "restore";
  const fs::path support = run.data / "support";
  const fs::path backups = support / "backups";
  fs::create_directories(backups);
  qm::testing::write_file(support / "veld-mark.db", std::string(16384, 'd'));
  testing::execSql(backups / "veld-mark-2026-01-02.db",
                   "CREATE TABLE keepsake(x); INSERT INTO keepsake VALUES('kept');");
  qm::testing::write_file(backups / "veld-mark-2026-01-03.db", std::string(8192, 'g'));
  testing::execSql(backups / "Veld-mark-2026-01-04.db", "CREATE TABLE wrong(x);");
  qm::testing::write_file(backups / "veld-mark-2026-01-05.db", "");
  const auto now = fs::file_time_type::clock::now();
  const std::pair<const char*, int> ages[] = {{"veld-mark-2026-01-02.db", 40},
                                              {"veld-mark-2026-01-03.db", 30},
                                              {"Veld-mark-2026-01-04.db", 20},
                                              {"veld-mark-2026-01-05.db", 10}};
  for (const auto& [name, minutes] : ages) {
    fs::last_write_time(backups / name, now - std::chrono::minutes(minutes));
  }

  const pid_t app = run.start();
  ASSERT_TRUE(eventually([&] { return !run.traced("restored").empty(); })) << run.trace();
  EXPECT_EQ(run.traced("restore-offer"), std::vector<std::string>{"veld-mark-2026-01-02.db"});
  const std::string restored = run.traced("restored").front();
  const std::string prefix = "veld-mark-2026-01-02.db; damaged copy at ";
  ASSERT_TRUE(restored.starts_with(prefix + "veld-mark.db.corrupt-")) << restored;
  const fs::path damaged = support / restored.substr(prefix.size());
  EXPECT_EQ(qm::testing::read_file(damaged), std::string(16384, 'd'));
  // After the restore, the server runs on the copy with its rows.
  ASSERT_TRUE(eventually([&] {
    const auto phases = run.traced("phase");
    const auto at = std::find_if(phases.begin(), phases.end(), [](const std::string& p) {
      return p.starts_with("failed:damaged-data");
    });
    return at != phases.end() && std::any_of(at, phases.end(), [](const std::string& p) {
             return p.starts_with("running");
           });
  })) << run.trace();
  EXPECT_EQ(testing::queryText(support / "veld-mark.db", "SELECT x FROM keepsake"), "kept");
  EXPECT_FALSE(fs::exists(support / "veld-mark.db.restoring"));
  quit(run, app);
}

}  // namespace
}  // namespace qm::desktop

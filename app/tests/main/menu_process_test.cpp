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
#include "tests/core/support/sqlite_files.h"
#include "tests/main/app_run.h"
#include "tests/support/screenshot.h"
#include "tests/support/x_input.h"

// Last: Xlib's macros (None, Status, Success, ...) would reach the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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

// A mapped top-level window of the display, as the stacking order has it.
struct Stacked {
  unsigned long id = 0;
  unsigned long transientFor = 0;  // 0: not a dialog
  bool modal = false;
};

// The mapped top-level windows, bottom first.
std::vector<Stacked> stacking() {
  std::vector<Stacked> out;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return out;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
    const Atom state = XInternAtom(d, "_NET_WM_STATE", False);
    const Atom modal = XInternAtom(d, "_NET_WM_STATE_MODAL", False);
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
      Stacked w;
      w.id = children[i];
      Window t = 0;
      if (XGetTransientForHint(d, children[i], &t)) w.transientFor = t;
      Atom type = 0;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d, children[i], state, 0, 64, False, XA_ATOM, &type, &format, &n,
                             &after, &data) == Success &&
          data) {
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long k = 0; k < n; ++k) w.modal = w.modal || atoms[k] == modal;
        XFree(data);
      }
      out.push_back(w);
    }
    if (children) XFree(children);
  }
  XCloseDisplay(d);
  return out;
}

// The open dialog is modal, transient for a mapped window, and above it.
::testing::AssertionResult dialogAboveItsWindow() {
  const auto windows = stacking();
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (!windows[i].transientFor) continue;
    for (std::size_t j = 0; j < windows.size(); ++j) {
      if (windows[j].id != windows[i].transientFor) continue;
      if (!windows[i].modal) return ::testing::AssertionFailure() << "the dialog is not modal";
      if (j > i) return ::testing::AssertionFailure() << "the dialog is under its window";
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the dialog is transient for no mapped window";
  }
  return ::testing::AssertionFailure() << "no dialog with a window it belongs to";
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

// Without a window manager only the app keeps its dialogs above their windows:
// the restore question stays above the damaged-data overlay when the window is
// brought forward again.
TEST(MenuProcess, TheRestoreQuestionStaysAboveItsWindowWithoutAWindowManager) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  AppRun run;
  const fs::path support = run.data / "support";
  fs::create_directories(support / "backups");
  qm::testing::write_file(support / "veld-mark.db", std::string(16384, 'd'));
  testing::execSql(support / "backups/veld-mark-2026-01-02.db", "CREATE TABLE keepsake(x);");

  const pid_t app = run.start();
  ASSERT_TRUE(eventually([&] { return !run.traced("restore-offer").empty(); })) << run.trace();
  ASSERT_TRUE(eventually([&] { return static_cast<bool>(dialogAboveItsWindow()); }))
      << dialogAboveItsWindow().message();
  // Brought forward (as the tray's "Open Quillmere" or a second launch does);
  // each call returns after its handler, and the later ones after the X
  // requests of the first were flushed.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run.activate("open-from-status-item"));
  EXPECT_TRUE(dialogAboveItsWindow());
  const auto shot = testing::takeScreenshot("restore-question");
  EXPECT_TRUE(shot);
  quit(run, app);
}

}  // namespace
}  // namespace qm::desktop

#pragma once
// QuillmereApplication: the app on GTK. One GtkApplication
// (org.quillmere.Quillmere, suffixed with a hash of the data folder in isolated
// runs) that handles URLs; a second launch hands its URLs, or its activation,
// to the first and ends with 0.
//
// "startup" is the delegate's will-finish step: the actions (app.quit Ctrl+Q,
// app.new-window Ctrl+N, app.new-tab Ctrl+T, win.close Ctrl+W,
// app.open-from-status-item, and the menu bar's, see MainMenuView),
// --login-item, one hold for the whole run, and SIGTERM, SIGINT and SIGHUP
// routed to app.quit. The launch runs the legacy import (GtkShellUi's modal
// dialogs) and offers a restore when the server reports a damaged database. The first "activate" or
// "open" runs did-finish once ("open" handles its URLs first, so nothing is
// restored); later ones reopen a window or open the URLs. app.quit is the
// delegate's quit: the first saves the tabs and stops the server, whose end
// quits; a second quits at once.
//
// The last-window rule is the delegate's, not GApplication's: its own would
// skip saving the tabs and stopping the server.
//
// The application object owns the run's settings, login-shell capture,
// server supervisor and repository list, and hands them to the parts that use
// them; nothing reaches for them elsewhere.
namespace qm::desktop {

class Paths;
class TestHooks;

// Runs the app to its end over the test switches and folders that main made
// (they outlive the run); the process's exit status.
int runQuillmereApplication(int argc, char** argv, const TestHooks& hooks, const Paths& paths);

}  // namespace qm::desktop

/*
 * Runs the GTK process from command line to exit: one Shell holds the whole object graph, and the
 * GApplication signals drive it. handleLocalOptions sees the arguments first, startup builds and
 * wires the parts, and the first activate or open finishes the launch. Parts are joined in two
 * ways. A pointer or reference handed over in a Setup needs its target made earlier in startup,
 * while a lambda that calls shell() looks its target up when it runs and so may name a part made
 * later. Moving a construction step therefore means checking which of the two its users rely on.
 */
#include "gtk/quillmere_application.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <nlohmann/json.hpp>

#include "core/platform/app_info.h"
#include "core/settings/app_settings.h"
#include "core/platform/application_id.h"
#include "core/automation/driver.h"
#include "core/automation/switches.h"
#include "core/automation_framing/token.h"
#include "core/bridge/page_log.h"
#include "core/recovery/database_recovery.h"
#include "core/platform/desktop.h"
#include "core/platform/environment.h"
#include "core/recovery/legacy_import.h"
#include "core/platform/paths.h"
#include "core/shell/repo_directory.h"
#include "core/selftest/self_test.h"
#include "core/selftest/self_test_options.h"
#include "core/selftest/self_test_scripts.h"
#include "core/supervisor/beast_prober.h"
#include "core/supervisor/server_controller.h"
#include "core/settings_window/agents_model.h"
#include "core/settings_window/login_item.h"
#include "core/settings_window/settings_model.h"
#include "core/settings_window/skill_installer.h"
#include "core/shell/app_delegate.h"
#include "core/shell/menu_commands.h"
#include "core/supervisor/login_shell_environment.h"
#include "core/platform/test_hooks.h"
#include "core/updates/updates.h"
#include "gtk/agents_pane.h"
#include "gtk/automation/automation_endpoint.h"
#include "gtk/automation/gtk_driver_app.h"
#include "gtk/gio_desktop.h"
#include "gtk/gtk_shell_ui.h"
#include "gtk/gtk_window_system.h"
#include "gtk/input/input_operations.h"
#include "gtk/main_menu_view.h"
#include "gtk/selftest/gtk_self_test_app.h"
#include "gtk/report_host.h"
#include "gtk/settings_window.h"
#include "gtk/soup_feed_reader.h"
#include "gtk/status_indicator.h"
#include "gtk/update_notice.h"
#include "gtk/webview/web_bridge.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;

// Everything the run keeps; made at startup and never destroyed (the process
// ends with it).
struct Shell {
  GtkApplication* app = nullptr;
  // Borrowed from the caller of runQuillmereApplication, as is paths below. Both are set before
  // the main loop starts, because startup dereferences them at once.
  const TestHooks* hooks = nullptr;
  const Paths* paths = nullptr;
  std::unique_ptr<AppSettings> settings;
  std::unique_ptr<LoginShellEnvironment> loginShell;
  std::shared_ptr<ServerController> server;
  std::unique_ptr<RepoDirectory> repos;
  // Set by handleLocalOptions before it registers the application, and read at the end of startup.
  bool loginItem = false;
  // Turns true at the first activate or open, and stays so; it separates the launch from a later
  // activation.
  bool finishedLaunching = false;
  std::unique_ptr<Desktop> desktop;
  std::unique_ptr<GtkWindowSystem> windows;
  std::unique_ptr<AppDelegate> delegate;
  std::unique_ptr<GtkShellUi> ui;
  std::unique_ptr<MenuCommands> commands;
  std::unique_ptr<MainMenuView> menu;
  std::unique_ptr<DatabaseRecovery> recovery;
  std::unique_ptr<PageLog> pageLog;
  std::unique_ptr<WebBridge> bridge;
  std::unique_ptr<LoginItem> autostart;
  std::unique_ptr<LoginSwitch> login;
  GtkFolderChooser chooser;
  std::unique_ptr<SettingsModel> settingsModel;
  // Null until the settings are first shown, as is agentsPane, which is built into a slot of this
  // window.
  std::unique_ptr<SettingsWindow> settingsWindow;
  std::unique_ptr<SkillInstaller> skills;
  std::unique_ptr<AgentsModel> agents;
  std::unique_ptr<AgentsPane> agentsPane;
  std::unique_ptr<SoupFeedReader> feedReader;
  std::unique_ptr<Updates> updates;
  std::unique_ptr<GtkDriverApp> driverApp;
  std::unique_ptr<automation::Driver> driver;
  std::unique_ptr<AutomationEndpoint> endpoint;
  std::unique_ptr<InputOperations> input;
  std::unique_ptr<GtkSelfTestApp> selfTestApp;
  std::unique_ptr<SelfTest> selfTest;
  // The running self-test's task, held here beside the SelfTest object whose coroutine it is.
  Task<void> selfTestRun;
  std::unique_ptr<ReportHost> reportHost;
};

// The third-party notices, installed beside the web files.
fs::path noticesFile() {
  // Two steps up from the executable is the install prefix: /usr/bin/app gives
  // /usr/share/quillmere/ThirdPartyNotices.txt. If the link can't be read, the program path is
  // empty and the result is a relative path; nothing is thrown.
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  return program.parent_path().parent_path() / "share/quillmere/ThirdPartyNotices.txt";
}

// Made on the first call. The static is a plain pointer, so process exit runs no destructors for
// the members, and callbacks can use the reference at any time in the run.
Shell& shell() {
  static auto* s = new Shell;
  return *s;
}

// The page bridge's effects reach the shell at the time of each message.
std::unique_ptr<WebBridge> makeWebBridge(const Paths& paths, const TestHooks& hooks,
                                         ServerController& server) {
  // The web storage lives where the rename migration put the earlier one.
  WebBridge::Setup setup = WebBridge::foldersOf(paths);
  setup.version = std::string(AppInfo::version);
  // The script is added only when the test switches yield one; otherwise the page gets no
  // diagnostics.
  if (auto diagnostics = automation::diagnosticsScript(hooks)) {
    setup.extraScripts.push_back(std::move(*diagnostics));
  }
  // Every page of a self-test run records its errors from its first moment.
  if (SelfTestOptions::read(hooks)) {
    setup.extraScripts.push_back(selftest::errorCollectorScript());
  }
  // A reference into setup, so every port has to be filled in before setup is moved into the
  // bridge below.
  BridgeDispatcher::Ports& ports = setup.ports;
  ports.executor = mainExecutor();
  // Asks the server on each call instead of storing a number, so a port that changes during the
  // run is picked up.
  ports.serverPort = [&server] { return server.port(); };
  // startup makes the bridge before ui and commands. These lambdas are bound now and find both
  // through shell() when a page message arrives.
  ports.copy = [](const std::string& text) { shell().ui->copyText(text); };
  ports.showSettings = [] { shell().ui->showSettings(); };
  ports.showReportProblem = [] { shell().commands->showReportProblem(); };
  ports.appendPageLog = [](const nlohmann::json& body) { shell().pageLog->append(body); };
  return std::make_unique<WebBridge>(std::move(setup));
}

// Tries the icon file next to the running program first and falls back to a lookup by name in the
// icon theme.
void setDefaultIcon() {
  // Installed under <prefix>/share/icons; the build tree keeps the same layout beside app/bin.
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  const fs::path icon = program.parent_path().parent_path() / "share/icons/hicolor/scalable/apps" /
                        (std::string(AppInfo::appId) + ".svg");
  // The test runs left to right: the link was read, the file exists, and GTK could load it. A file
  // that exists but can't be decoded makes the last call return FALSE, which also leads to the
  // fallback.
  if (!ec && fs::exists(icon, ec) && gtk_window_set_default_icon_from_file(icon.c_str(), nullptr)) {
    return;
  }
  gtk_window_set_default_icon_name(std::string(AppInfo::appId).c_str());
}

// Registers an action without a parameter on the application. `run` is a plain function pointer
// that travels as the signal's user data, so callers can pass only lambdas without captures; those
// reach their targets through shell().
void addAction(GtkApplication* app, const char* name, void (*run)()) {
  GSimpleAction* action = g_simple_action_new(name, nullptr);
  // The unary plus turns the lambda into a function pointer, which the G_CALLBACK cast needs.
  g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer fn) {
                     reinterpret_cast<void (*)()>(fn)();
                   }),
                   reinterpret_cast<gpointer>(run));
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
  // The action map took its own reference, so the one from g_simple_action_new is dropped here.
  g_object_unref(action);
}

// GLib calls this from the main loop and not inside the signal handler, so ordinary code may run
// here. G_SOURCE_CONTINUE keeps the source installed, which lets a second signal activate quit
// again.
gboolean onQuitSignal(gpointer app) {
  g_action_group_activate_action(G_ACTION_GROUP(app), "quit", nullptr);
  return G_SOURCE_CONTINUE;
}

// The login switch's action from the start, so the bus offers it at once; the
// settings window itself is made the first time it is asked for.
void setUpSettings(GtkApplication* app, const Paths& paths, const TestHooks& hooks,
                   ServerController& server, AppSettings& settings) {
  // Needs desktop, ui and skills in the Shell already, so startup calls this after
  // setUpSkillsAndUpdates.
  Shell& s = shell();
  std::error_code ec;
  AutostartLoginItem::Setup login;
  login.autostartDir = paths.configHome() / "autostart";
  login.executable = fs::read_symlink("/proc/self/exe", ec);
  login.isolated = hooks.isolated();
  // The home folder of the passwd entry is looked up apart from paths; without an entry realHome
  // keeps its default.
  if (auto home = Paths::systemPasswdHome()) login.realHome = fs::path(*home);
  s.autostart = std::make_unique<AutostartLoginItem>(std::move(login));
  s.login = std::make_unique<LoginSwitch>(*s.autostart);
  installLoginAction(G_ACTION_MAP(app), *s.login);

  SettingsModel::Setup m;
  m.executor = mainExecutor();
  m.settings = &settings;
  m.server = &server;
  m.paths = &paths;
  m.desktop = s.desktop.get();
  m.login = s.login.get();
  m.chooser = &s.chooser;
  m.runCommand = [](std::string_view name) { shell().commands->run(name); };
  // Asked when the model wants to know, since whether there is a controller can be settled as late
  // as the launch's update step.
  m.updatesAvailable = [] { return shell().updates->hasController(); };
  s.settingsModel = std::make_unique<SettingsModel>(std::move(m));
  // Dereferences the installer, so skills must not be null here.
  s.agents = std::make_unique<AgentsModel>(*s.skills);
  // This closure outlives the function. Its captured reference stays valid because the settings
  // object belongs to the Shell and not to this call.
  s.ui->setSettingsWindow([app, &settings] {
    Shell& sh = shell();
    // Window, agents pane and update controls are built together once; later requests go straight
    // to present().
    if (!sh.settingsWindow) {
      sh.settingsWindow =
          std::make_unique<SettingsWindow>(*sh.settingsModel, G_ACTION_GROUP(app), app);
      sh.chooser.setParent(GTK_WINDOW(sh.settingsWindow->window()));
      sh.agentsPane =
          std::make_unique<AgentsPane>(sh.settingsWindow->agentsSlot(), *sh.agents, settings,
                                       [](const std::string& text) { shell().ui->copyText(text); });
      // Evaluated once, when the window is first built. Without a controller then, the window has
      // no update controls for the rest of the run.
      if (sh.updates->hasController()) {
        addUpdateSettings(sh.settingsWindow->updatesSlot(), sh.updates->automaticChecks(),
                          [](bool on) { shell().updates->setAutomaticChecks(on); });
      }
    }
    sh.settingsWindow->present();
  });
}

// The skill installer and the update checker exist before the menu commands
// that call them; the checker decides whether to check at all in the launch.
void setUpSkillsAndUpdates(GtkApplication* app, const Paths& paths, const TestHooks& hooks,
                           AppSettings& settings) {
  // Takes pointers to desktop and ui, so both must be made before this is called.
  Shell& s = shell();
  std::error_code ec;
  SkillInstaller::Setup k;
  k.resources = SkillInstaller::resourcesOf(fs::read_symlink("/proc/self/exe", ec));
  k.home = paths.home();
  k.isolated = hooks.isolated();
  if (auto home = Paths::systemPasswdHome()) k.realHome = fs::path(*home);
  s.skills = std::make_unique<SkillInstaller>(std::move(k));

  s.feedReader = std::make_unique<SoupFeedReader>();
  Updates::Setup u;
  u.executor = mainExecutor();
  u.hooks = &hooks;
  u.store = &settings.defaults();
  u.reader = s.feedReader.get();
  u.ui = s.ui.get();
  u.desktop = s.desktop.get();
  u.notify = [app](const std::string& text, const std::optional<std::string>& url) {
    sendUpdateNotice(G_APPLICATION(app), text, url);
  };
  u.key = std::string(build::kUpdatePublicKey);
  u.feed = std::string(build::kUpdateFeedUrl);
  u.build = std::string(AppInfo::build);
  s.updates = std::make_unique<Updates>(std::move(u));
  // The action declares a string parameter, and GIO rejects an activation whose parameter is
  // missing or of another type. The handler can therefore read the variant as a string without
  // testing it.
  GSimpleAction* open = g_simple_action_new("open-update-page", G_VARIANT_TYPE_STRING);
  g_signal_connect(open, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* url, gpointer) {
                     shell().desktop->open_url(g_variant_get_string(url, nullptr));
                   }),
                   nullptr);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(open));
  g_object_unref(open);
}

// The automation endpoint, only in a test run that names its port.
void startDriver(GtkApplication* app, const TestHooks& hooks, ServerController& server) {
  // Both switches are required: the port to listen on and the data folder that will hold the token
  // file. With either one absent, nothing below is made.
  const auto port = automation::driverPort(hooks);
  if (!port || !hooks.dataRoot()) return;
  const auto trace = [&hooks](std::string_view c, std::string_view m) { hooks.trace(c, m); };
  // The token is on disk before anything listens, so a client that saw the
  // listening line finds it.
  const std::optional<std::string> token = automation::makeToken();
  std::error_code ec;
  // A failure here is not reported by itself; it shows up as a failed token write just below.
  fs::create_directories(*hooks.dataRoot(), ec);
  // Holds an error text, so an empty value means success. Having no token at all counts as a
  // failure too, which is why *token further down always has a value.
  const std::optional<std::string> unwritten =
      token ? automation::writeToken(*hooks.dataRoot() / automation::kTokenFileName, *token)
            : std::optional<std::string>("no random source");
  if (unwritten) {
    trace("driver", "failed: could not write the token: " + *unwritten);
    return;
  }
  Shell& s = shell();
  GtkDriverApp::Setup a;
  a.app = app;
  a.executor = mainExecutor();
  a.delegate = s.delegate.get();
  a.windows = s.windows.get();
  a.server = &server;
  a.commands = s.commands.get();
  s.driverApp = std::make_unique<GtkDriverApp>(std::move(a));
  s.driver = std::make_unique<automation::Driver>(mainExecutor(), *s.driverApp);
  // The data folder is always in the list. The snapshot folder joins it only when set and not
  // empty, and is made absolute so that a later change of working directory can't move it.
  std::vector<fs::path> pictureFolders = {*hooks.dataRoot()};
  if (const auto snapshots = hooks.value("VELDMARK_APP_SNAPSHOTS"); snapshots && !snapshots->empty()) {
    pictureFolders.push_back(fs::absolute(*snapshots, ec));
  }
  automation::installOperations(*s.driver, *s.driverApp, mainExecutor(), std::move(pictureFolders));
  AutomationEndpoint::Setup e;
  e.executor = mainExecutor();
  e.driver = s.driver.get();
  e.trace = trace;
  e.token = *token;
  s.endpoint = std::make_unique<AutomationEndpoint>(std::move(e));
  s.endpoint->start(*port);
  // The Shell owns the input operations; the driver receives a bare pointer to them.
  s.input = std::make_unique<InputOperations>(mainExecutor(), InputOperations::browserView);
  s.driver->setInput(s.input.get());
}

// The self-test, only in a test run that names its output folder; it quits the
// app when it has written its report.
void startSelfTest(const TestHooks& hooks, ServerController& server) {
  // Empty when the switches ask for no self-test, and then the launch goes on unchanged.
  std::optional<SelfTestOptions> options = SelfTestOptions::read(hooks);
  if (!options) return;
  Shell& s = shell();
  GtkSelfTestApp::Setup a;
  a.server = &server;
  a.delegate = s.delegate.get();
  a.windows = s.windows.get();
  a.showSettings = [] { shell().commands->showSettings(); };
  a.quit = [] { shell().delegate->quit(); };
  s.selfTestApp = std::make_unique<GtkSelfTestApp>(std::move(a));
  s.selfTest = std::make_unique<SelfTest>(mainExecutor(), *s.selfTestApp, std::move(*options));
  s.selfTestRun = spawn(mainExecutor(), s.selfTest->run());
}

// Runs the delegate's launch step at most once. The flag is set before the call, so an activation
// that arrives while the step is still running, for example from a dialog's nested main loop, does
// not start it a second time.
void finishLaunching() {
  Shell& s = shell();
  if (s.finishedLaunching) return;
  s.finishedLaunching = true;
  s.delegate->didFinishLaunching();
}

// Builds everything in dependency order. GApplication emits this once, in the primary instance,
// and GTK's own startup has run before this handler, so display, settings and icon calls work
// here.
void startup(GApplication* gapp, gpointer) {
  Shell& s = shell();
  GtkApplication* app = GTK_APPLICATION(gapp);
  // Our own last-window rule decides when the app ends, so one hold for the run.
  g_application_hold(gapp);

  // The actions are registered before the delegate exists. That works because each lambda looks
  // the delegate up on activation, which comes after startup has returned.
  addAction(app, "quit", [] { shell().delegate->quit(); });
  addAction(app, "new-window", [] { shell().delegate->newBrowserWindow(); });
  addAction(app, "new-tab", [] { shell().delegate->newWindowForTab(); });
  addAction(app, "open-from-status-item", [] { shell().delegate->openFromStatusItem(); });
  // The "app." prefix refers to actions of the application, the "win." prefix to those of the
  // focused window.
  const struct {
    const char* action;
    const char* accel;
  } accels[] = {{"app.quit", "<Control>q"},
                {"app.new-window", "<Control>n"},
                {"app.new-tab", "<Control>t"},
                {"win.close", "<Control>w"}};
  for (const auto& a : accels) {
    // GTK expects a list that ends in null, even for a single shortcut.
    const char* list[] = {a.accel, nullptr};
    gtk_application_set_accels_for_action(app, a.action, list);
  }
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signo, onQuitSignal, app);
  setDefaultIcon();

  const Paths& paths = *s.paths;
  const TestHooks& hooks = *s.hooks;
  // Settings and login shell come first because the server is created with references to both.
  // Nearly everything after them takes the server.
  s.settings = std::make_unique<AppSettings>(paths, hooks, mainExecutor());
  AppSettings& settings = *s.settings;
  s.loginShell =
      std::make_unique<LoginShellEnvironment>(EnvironmentSnapshot::process(), paths.home());
  s.server =
      ServerController::createForApp(mainExecutor(), paths, hooks, settings, *s.loginShell);
  ServerController& server = *s.server;
  s.repos = std::make_unique<RepoDirectory>(mainExecutor(), std::make_shared<BeastProber>(),
                                            [&server] { return server.reachablePort(); });
  // An isolated run gets the recording desktop in place of the GIO one. The later parts see just
  // the Desktop interface and don't know which they have.
  if (hooks.isolated()) {
    s.desktop = std::make_unique<RecordingDesktop>(hooks);
  } else {
    s.desktop = std::make_unique<GioDesktop>();
  }

  GtkWindowSystem::Setup ws;
  ws.app = app;
  ws.executor = mainExecutor();
  ws.server = &server;
  ws.hooks = &hooks;
  ws.store = &settings.defaults();
  s.pageLog = std::make_unique<PageLog>(paths.logs(), mainExecutor());
  s.bridge = makeWebBridge(paths, hooks, server);
  ws.bridge = s.bridge.get();
  ws.settings = &settings;
  ws.desktop = s.desktop.get();
  ws.home = paths.home();
  ws.pageLog = [](const nlohmann::json& record) { shell().pageLog->append(record); };
  // Another reference into a Setup: the overlay's actions must be set before ws is moved into the
  // window system.
  OverlayActions& overlay = ws.overlayActions;
  overlay.restartServer = [&server] { server.restart(); };
  overlay.adoptExternal = [&server] { server.adoptExternal(); };
  overlay.showServerLog = [] { shell().commands->showServerLog(); };
  overlay.showSettings = [] { shell().commands->showSettings(); };
  overlay.openDataFolder = [] { shell().commands->openDataFolder(); };
  overlay.offerRestore = [] { shell().recovery->offerRestore(); };
  // The window system exists before the recovery does, so this can be asked too early; the caller
  // then gets an empty Subscription and no notifications.
  overlay.watchChoices = [](std::function<void(bool)> up) {
    return shell().recovery ? shell().recovery->watchDialog(std::move(up)) : Subscription();
  };
  // The menu is made after the window system. A window decorated before that gets null, meaning no
  // menu widget.
  ws.decorate = [](GtkWindow* window) -> GtkWidget* {
    return shell().menu ? shell().menu->decorate(window) : nullptr;
  };
  s.windows = std::make_unique<GtkWindowSystem>(std::move(ws));

  AppDelegate::Setup d;
  d.server = &server;
  d.settings = &settings;
  d.windows = s.windows.get();
  d.isolated = hooks.isolated();
  const std::string indicatorId = applicationId(hooks);
  // Captures indicatorId by value, since the local is gone when startup returns, but paths by
  // reference, because it outlives the run.
  d.makeStatusView = [gapp, &paths, indicatorId](const std::vector<StatusMenuEntry>& menu) {
    return std::make_unique<StatusIndicator>(menu, gapp, paths.caches(), indicatorId);
  };
  // The delegate decides when and in which order these steps run; here they are only bound. They
  // may name menu, recovery, repos and reportHost, as none of them is called before those exist.
  AppDelegate::Steps& st = d.steps;
  st.buildMenu = [] { shell().menu->build(); };
  st.startDriver = [app, &hooks, &server] { startDriver(app, hooks, server); };
  st.runSelfTest = [&hooks, &server] { startSelfTest(hooks, server); };
  st.runLegacyImport = [&paths, &settings] {
    LegacyImport::runIfNeeded({&paths, &settings, shell().ui.get(),
                               [] { shell().windows->activate(); }, std::chrono::seconds(30)});
  };
  st.offerRestore = [] { shell().recovery->offerRestore(); };
  st.ensureDirectories = [&paths] { paths.ensureDirectories(); };
  st.warmUpLoginShell = [] { shell().loginShell->warmUp(); };
  st.startServer = [&server] { server.start(); };
  st.refreshRepos = [] { shell().repos->refresh(); };
  // The menu is refreshed after start() because its commands ask hasController(), whose answer may
  // depend on the start.
  st.startUpdates = [] {
    shell().updates->start();
    shell().menu->updateEnabled();
  };
  st.runReportScript = [] { shell().reportHost->runScript(); };
  // g_application_quit ends the main loop even though the hold taken above is never released.
  st.quitNow = [gapp] { g_application_quit(gapp); };
  st.openExternally = [](const std::string& url) { shell().desktop->open_url(url); };
  st.trace = [&hooks](std::string_view c, std::string_view m) { hooks.trace(c, m); };
  s.delegate = std::make_unique<AppDelegate>(std::move(d));
  // Window system and delegate need each other. The delegate got its pointer at construction, and
  // the window system gets the other half here, before any window is asked for.
  s.windows->setDelegate(s.delegate.get());

  // Has to precede setUpSkillsAndUpdates, which hands this pointer to the update checker.
  s.ui = std::make_unique<GtkShellUi>();
  setUpSkillsAndUpdates(app, paths, hooks, settings);
  MenuCommands::Setup c;
  c.executor = mainExecutor();
  c.delegate = s.delegate.get();
  c.server = &server;
  c.windows = s.windows.get();
  c.paths = &paths;
  c.desktop = s.desktop.get();
  c.ui = s.ui.get();
  c.refreshRepos = [] { shell().repos->refresh(); };
  c.repos = [] { return shell().repos->repos(); };
  c.notices = noticesFile();
  // installAll returns an error or nothing; the command reports failure by throwing, so the
  // description is carried over as the exception's text.
  c.installSkill = [] {
    if (auto error = shell().skills->installAll()) throw std::runtime_error(error->description);
  };
  c.checkForUpdates = [] { shell().updates->checkForUpdates(); };
  c.hasUpdater = [] { return shell().updates->hasController(); };
  s.commands = std::make_unique<MenuCommands>(std::move(c));
  s.menu = std::make_unique<MainMenuView>(MainMenuView::Setup{
      app, s.commands.get(), &server, s.delegate.get(), &settings, s.desktop.get(), s.ui.get()});
  ReportHost::Setup report;
  report.executor = mainExecutor();
  report.app = app;
  report.hooks = &hooks;
  report.store = &settings.defaults();
  report.serverLog = paths.serverLog();
  report.pageLog = s.pageLog->file();
  report.delegate = s.delegate.get();
  report.menuBar = [] { return G_MENU_MODEL(shell().menu->model()); };
  s.reportHost = std::make_unique<ReportHost>(std::move(report));
  // The callback is synchronous but open() is a coroutine, so it is spawned and detached; nobody
  // waits for the window to appear.
  s.ui->setReportWindow([](const TabRef& capturing) {
    spawn(mainExecutor(), shell().reportHost->open(capturing)).detach();
  });
  DatabaseRecovery::Setup r;
  r.executor = mainExecutor();
  r.paths = &paths;
  r.hooks = &hooks;
  r.server = &server;
  r.delegate = s.delegate.get();
  r.windows = s.windows.get();
  r.ui = s.ui.get();
  r.desktop = s.desktop.get();
  s.recovery = std::make_unique<DatabaseRecovery>(std::move(r));
  setUpSettings(app, paths, hooks, server, settings);
  // Comes last, so the delegate finds every part and every bound step in place.
  s.delegate->willFinishLaunching(s.loginItem);
}

// Handles both the launch and a later activation, including one passed on by a second copy of the
// program. The first finishes the launch and must return, or reopen() would run on top of it.
void activate(GApplication*, gpointer) {
  Shell& s = shell();
  if (!s.finishedLaunching) {
    finishLaunching();
    return;
  }
  s.delegate->reopen();
}

// Hands the URLs to the delegate. The trailing finishLaunching() does the launch work for the
// first call and returns at once for later ones.
void open(GApplication*, GFile** files, gint count, const gchar*, gpointer) {
  std::vector<std::string> urls;
  for (gint i = 0; i < count; ++i) {
    char* uri = g_file_get_uri(files[i]);
    if (uri) urls.emplace_back(uri);
    g_free(uri);
  }
  shell().delegate->open(urls);
  finishLaunching();
}

// Runs in the launching process before anything else. Returning -1 lets GApplication carry on as
// usual; zero or more ends this process with that exit status.
gint handleLocalOptions(GApplication* app, GVariantDict* options, gpointer) {
  Shell& s = shell();
  // Stored before the registration below, because registering as the primary instance emits
  // "startup" from inside that call, and startup reads the flag.
  s.loginItem = g_variant_dict_contains(options, "login-item");
  const bool newWindow = g_variant_dict_contains(options, "new-window");
  if (!s.loginItem && !newWindow) return -1;
  GError* error = nullptr;
  // Registers early to learn whether another copy already owns the application id. If that fails,
  // the process ends with 1.
  if (!g_application_register(app, nullptr, &error)) {
    g_clear_error(&error);
    return 1;
  }
  // This process is the primary one and startup has already run, so the normal path goes on to
  // activate. For a first launch, --new-window therefore adds nothing beyond that.
  if (!g_application_get_is_remote(app)) return -1;
  // Another copy runs: a login launch leaves it alone, the window action goes to it.
  if (newWindow && !s.loginItem)
    g_action_group_activate_action(G_ACTION_GROUP(app), "new-window", nullptr);
  // Ends this second process successfully without activating the running copy.
  return 0;
}

}  // namespace

int runQuillmereApplication(int argc, char** argv, const TestHooks& hooks, const Paths& paths) {
  const std::string id = applicationId(hooks);
  GtkApplication* app = gtk_application_new(id.c_str(), G_APPLICATION_HANDLES_OPEN);
  shell().app = app;
  // Hooks and paths are stored as addresses, so the caller's objects must outlive the run.
  shell().hooks = &hooks;
  shell().paths = &paths;
  // Neither option is given a variable to fill, so GLib places both in the dictionary that
  // handleLocalOptions receives.
  g_application_add_main_option(G_APPLICATION(app), "login-item", 0, G_OPTION_FLAG_NONE,
                                G_OPTION_ARG_NONE, "Started as a login item: no window", nullptr);
  g_application_add_main_option(G_APPLICATION(app), "new-window", 0, G_OPTION_FLAG_NONE,
                                G_OPTION_ARG_NONE, "Open a new window", nullptr);
  g_signal_connect(app, "handle-local-options", G_CALLBACK(handleLocalOptions), nullptr);
  g_signal_connect(app, "startup", G_CALLBACK(startup), nullptr);
  g_signal_connect(app, "activate", G_CALLBACK(activate), nullptr);
  g_signal_connect(app, "open", G_CALLBACK(open), nullptr);
  // Blocks until the application quits. A status returned by handleLocalOptions also comes out
  // here.
  const int status = g_application_run(G_APPLICATION(app), argc, argv);
  // The app object, the windows and the delegate live until the process ends.
  return status;
}

}  // namespace qm::desktop

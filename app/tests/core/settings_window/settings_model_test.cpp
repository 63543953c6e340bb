// The settings window's panes as data, headless: the real supervisor over the
// fake ports on the virtual clock, real settings in a temporary home, a fake
// login item and folder picker, and the recording desktop.
#include "core/settings_window/settings_model.h"

#include <gtest/gtest.h>

#include "core/platform/desktop.h"
#include "core/settings_window/inline_markup.h"
#include "core/settings_window/login_item.h"
#include "tests/core/support/supervisor_fakes.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SupervisorRig;
using Kind = ServerPhase::Kind;

class FakeLoginItem final : public LoginItem {
 public:
  bool enabled() const override { return on; }
  // The call is recorded before the failure is looked at, so a test can see that a change was
  // tried. A failing set leaves the state as it was, as a system that refused would.
  std::optional<std::string> set(bool value) override {
    calls.push_back(value);
    if (failWith) return failWith;
    on = value;
    return std::nullopt;
  }
  // Tests also write this directly, to act as a change made outside the app.
  bool on = false;
  std::optional<std::string> failWith;
  std::vector<bool> calls;
};

class FakeChooser final : public FolderChooser {
 public:
  // Nothing is answered here. The callback is kept until the test calls pending, with a path for a
  // choice or nullopt for cancel. A second opening replaces the first callback.
  void chooseFolder(const fs::path& start, const std::string& title, const std::string& accept,
                    std::function<void(std::optional<fs::path>)> chosen) override {
    opened.push_back({start, title, accept});
    pending = std::move(chosen);
  }
  struct Opened {
    fs::path start;
    std::string title, accept;
  };
  std::vector<Opened> opened;
  std::function<void(std::optional<fs::path>)> pending;
};

// A model over a rig, counting its change reports.
struct ModelRig {
  // The model gets plain pointers to the rig's parts and to the fakes below, so the rig has to
  // outlive this object. Without a paths argument the rig's isolated paths are used.
  explicit ModelRig(SupervisorRig& rig, const Paths* paths = nullptr)
      : desktop(rig.hooks), login(item) {
    SettingsModel::Setup s;
    s.executor = rig.exec;
    s.settings = rig.settings.get();
    s.server = rig.controller.get();
    s.paths = paths ? paths : &rig.paths;
    s.desktop = &desktop;
    s.login = &login;
    s.chooser = &chooser;
    s.runCommand = [this](std::string_view name) { commands.emplace_back(name); };
    model = std::make_unique<SettingsModel>(std::move(s));
    // The banner is read inside the report itself, so a report sent before the model had its new
    // state would record the old value.
    changes = model->onChange([this] { banners.push_back(model->bannerShown()); });
  }
  RecordingDesktop desktop;
  // It has to stand before login, which is built from it.
  FakeLoginItem item;
  LoginSwitch login;
  FakeChooser chooser;
  std::vector<std::string> commands;
  std::vector<bool> banners;  // the banner as each change report found it
  std::unique_ptr<SettingsModel> model;
  // Declared last and so destroyed first: the subscription ends before the model and the vector
  // that its callback uses.
  Subscription changes;
};

// Every pane's banner agrees with the model's.
bool banner(const SettingsModel& m) {
  // A pane that disagrees fails the test from in here, and the model's own answer is returned, so
  // callers check one value for all three panes.
  const bool shown = m.bannerShown();
  EXPECT_EQ(m.general().banner, shown);
  EXPECT_EQ(m.server().banner, shown);
  EXPECT_EQ(m.advanced().banner, shown);
  return shown;
}

TEST(SettingsModel, TheBannerShowsExactlyWhileTheRunningServerHasOtherSettings) {
  struct Case {
    std::string name;
    std::function<void(SupervisorRig&, ModelRig&)> change;
    bool shown;
  };
  // A port, code folder, indexing or tokenizer change shows the banner. Of the extra environment,
  // a VELDMARK_ line does and a PATH line does not. The remaining cases concern the app itself,
  // not the server.
  const Case cases[] = {
      {"port", [](auto& r, auto&) { r.settings->port.set(9000); }, true},
      {"code folder", [](auto& r, auto&) { r.settings->codeRoot.set("/elsewhere"); }, true},
      {"indexing", [](auto& r, auto&) { r.settings->indexingEnabled.set(false); }, true},
      {"tokenizer", [](auto& r, auto&) { r.settings->tokenizer.set("unicode61"); }, true},
      {"extra VELDMARK_ line",
       [](auto& r, auto&) { r.settings->extraEnvironment.set("VELDMARK_INDEX_MAX_FILE_MIB=4"); },
       true},
      {"extra PATH line", [](auto& r, auto&) { r.settings->extraEnvironment.set("PATH=/x"); },
       false},
      {"login item", [](auto&, auto& m) { m.model->requestLogin(true); }, false},
      {"keep running", [](auto& r, auto&) { r.settings->keepRunningInBackground.set(false); },
       false},
      {"menu bar", [](auto& r, auto&) { r.settings->showStatusItem.set(true); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SupervisorRig rig;
    ModelRig m(rig);
    rig.startRunning();
    ASSERT_EQ(rig.phase().kind, Kind::running);
    EXPECT_FALSE(banner(*m.model));
    // Reports from the start are dropped, so that the ones checked below come from the change.
    m.banners.clear();
    c.change(rig, m);
    // Settings deliver their changes through the executor, so the model hears of this one only
    // when the queue runs.
    rig.run();
    EXPECT_EQ(banner(*m.model), c.shown);
    // A change that leaves the banner hidden must be reported too, because the panes show those
    // settings as well.
    ASSERT_FALSE(m.banners.empty()) << "the change was reported";
    EXPECT_EQ(m.banners.back(), c.shown);
  }
}

TEST(SettingsModel, TheBannerGoesWhenTheSettingIsSetBackOrTheRestartedServerHasIt) {
  SupervisorRig rig;
  ModelRig m(rig);
  rig.startRunning();
  rig.settings->port.set(9000);
  rig.run();
  EXPECT_TRUE(banner(*m.model));
  // 8788 is the port the server was started with. Going back to it clears the banner without a
  // restart, so the model compares with the launched values and does not merely note that
  // something was changed.
  rig.settings->port.set(8788);
  rig.run();
  EXPECT_FALSE(banner(*m.model));
  EXPECT_FALSE(m.banners.back());

  rig.settings->indexingEnabled.set(false);
  rig.run();
  EXPECT_TRUE(m.banners.back());
  m.model->restartServer();
  // The restart runs on the virtual clock; a second of it is enough for the old process to go and
  // the new one to be running.
  rig.advance(1s);
  // Two launches prove that the banner went because of a new process that has the setting, not
  // because the setting went back.
  ASSERT_EQ(rig.launcher->launches.size(), 2u);
  ASSERT_EQ(rig.phase().kind, Kind::running);
  EXPECT_FALSE(banner(*m.model));
  EXPECT_FALSE(m.banners.back()) << "the new launch was reported";
}

TEST(SettingsModel, NoBannerWhileAnotherServerIsUsedOrOursFailed) {
  SupervisorRig external;
  ModelRig e(external);
  // A healthy answer to the first probe means that another server holds the port, so start
  // launches nothing of its own and the phase can become external by adoption.
  external.prober->queued = {testing::healthy()};
  external.controller->start();
  external.run();
  external.controller->adoptExternal();
  external.run();
  ASSERT_EQ(external.phase().kind, Kind::external);
  external.settings->port.set(9000);
  external.settings->extraEnvironment.set("VELDMARK_INDEX_MAX_FILE_MIB=4");
  external.run();
  // This app did not launch the adopted server, so there are no launch settings to compare with,
  // and a restart would not apply the new ones.
  EXPECT_FALSE(banner(*e.model));

  SupervisorRig failed;
  ModelRig f(failed);
  failed.startRunning();
  failed.settings->port.set(9000);
  failed.run();
  EXPECT_TRUE(banner(*f.model));
  // The process exits by itself with status 5, which ends in the failed phase.
  failed.launcher->last().exit(5);
  failed.run();
  ASSERT_EQ(failed.phase().kind, Kind::failed);
  // The port still differs from the launched one, but nothing is running that could be out of
  // date. The next start takes the current settings anyway.
  EXPECT_FALSE(banner(*f.model));
  EXPECT_FALSE(f.banners.back()) << "the phase change was reported";
  failed.settings->indexingEnabled.set(false);
  failed.run();
  EXPECT_FALSE(banner(*f.model));
}

TEST(SettingsModel, TheServerPaneShowsTheProcessAndDegradedRowsOnlyForAReachableServer) {
  // A runtime or version that the server did not send becomes a placeholder, "unknown" or "v?",
  // instead of shortening the line.
  EXPECT_EQ(SettingsModel::processText(5120, "native", "2.0.0"),
            "pid 5120 \u00b7 native \u00b7 v2.0.0");
  EXPECT_EQ(SettingsModel::processText(5120, std::nullopt, std::nullopt),
            "pid 5120 \u00b7 unknown \u00b7 v?");

  // health is the server's reply at startup. The process line depends on its pid: without one
  // there is no line, even when the version is known. The degraded text is expected empty for one
  // reason, while two are joined by a line break.
  struct Case {
    std::string name;
    nlohmann::json health;
    std::optional<std::string> process, degraded;
  };
  const Case cases[] = {
      {"full",
       {{"pid", 5120}, {"runtime", "native"}, {"version", "2.0.0"}},
       "pid 5120 \u00b7 native \u00b7 v2.0.0",
       std::nullopt},
      {"bare", {{"pid", 5120}}, "pid 5120 \u00b7 unknown \u00b7 v?", std::nullopt},
      {"no pid", {{"version", "2.0.0"}}, std::nullopt, std::nullopt},
      {"one reason",
       {{"pid", 7}, {"degraded", {"index behind"}}},
       "pid 7 \u00b7 unknown \u00b7 v?",
       std::nullopt},
      {"two reasons",
       {{"pid", 7}, {"degraded", {"index behind", "disk low"}}},
       "pid 7 \u00b7 unknown \u00b7 v?",
       "index behind\ndisk low"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SupervisorRig rig;
    ModelRig m(rig);
    rig.startRunning(c.health);
    ASSERT_EQ(rig.phase().kind, Kind::running);
    const ServerPane pane = m.model->server();
    // The status line is the controller's own summary, so the window and the controller cannot
    // word it differently.
    EXPECT_EQ(pane.status, rig.controller->summary());
    EXPECT_EQ(pane.process, c.process);
    EXPECT_EQ(pane.degraded, c.degraded);
  }

  // Another copy's server, first in conflict (with its reply), then adopted.
  SupervisorRig rig;
  ModelRig m(rig);
  rig.prober->queued = {testing::healthy(
      {{"pid", 5120}, {"runtime", "native"}, {"version", "2.0.0"}, {"degraded", {"a", "b"}}})};
  rig.controller->start();
  rig.run();
  ASSERT_EQ(rig.phase().kind, Kind::conflict);
  // The conflict phase already holds the full reply. The empty rows below therefore come from the
  // phase and not from missing data.
  ASSERT_TRUE(rig.phase().health);
  EXPECT_EQ(m.model->server().process, std::nullopt);
  EXPECT_EQ(m.model->server().degraded, std::nullopt);
  EXPECT_EQ(m.model->server().status, "Another Quillmere is already running")
      << "as the overlay says it";
  rig.controller->adoptExternal();
  rig.run();
  // Adoption changes the phase, and the same reply now fills both rows.
  EXPECT_EQ(m.model->server().process, "pid 5120 \u00b7 native \u00b7 v2.0.0");
  EXPECT_EQ(m.model->server().degraded, "a\nb");
}

TEST(SettingsModel, APortCommitIsClampedBeforeItIsStoredAndAnythingElseIsIgnored) {
  struct Case {
    std::string text;
    std::int64_t stored;  // after 8788
  };
  // Outer spaces and a single sign are accepted, and a whole number is moved into 1024 to 65535:
  // 80 becomes 1024, -1 becomes 1024 and 70000 becomes 65535. Twenty nines do not fit a 64-bit
  // integer, so that text is ignored rather than clamped to the top. A fraction, a thousands
  // separator, trailing letters, two signs and full-width digits are ignored as well.
  const Case cases[] = {
      {"80", 1024},
      {"70000", 65535},
      {"-1", 1024},
      {" 9000 ", 9000},
      {"+9001", 9001},
      {"1024", 1024},
      {"65535", 65535},
      {"8788", 8788},
      {"abc", 8788},
      {"", 8788},
      {"8788.5", 8788},
      {"8,788", 8788},
      {"99999999999999999999", 8788},
      {"9000x", 8788},
      {"--5", 8788},
      {"+-5", 8788},
      {"\uff19\uff10\uff10\uff10", 8788},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    SupervisorRig rig;
    ModelRig m(rig);
    rig.run();
    std::vector<std::int64_t> seen;
    auto watch = rig.settings->port.subscribe([&](const std::int64_t& p) { seen.push_back(p); });
    rig.run();
    // Subscribing delivers the current value first. It is run and dropped here so that seen holds
    // just what the commit caused.
    seen.clear();
    m.model->commitPort(c.text);
    rig.run();
    EXPECT_EQ(rig.settings->port.get(), c.stored);
    // Ignored text stores nothing, so the key may be absent from the file; 8788 is then the value
    // in force.
    EXPECT_EQ(rig.settings->defaults().integer("port").value_or(8788), c.stored);
    // The pane shows the stored number and not the text typed, so " 9000 " comes back as 9000 and
    // "abc" as 8788.
    EXPECT_EQ(m.model->server().port, std::to_string(c.stored));
    // Storing the raw number first and correcting it afterwards would end at the right value but
    // let observers, and through them the banner, see a port out of range.
    for (std::int64_t p : seen) EXPECT_TRUE(p >= 1024 && p <= 65535) << p;
    EXPECT_LE(seen.size(), 1u) << "written once";
  }
}

TEST(SettingsModel, TheSearchPickerFollowsIndexingAndMatchesOnlyKnownTokenizers) {
  SupervisorRig rig;
  ModelRig m(rig);
  // The picker's rows are positions: 0 is the default, trigram, and 1 is unicode61.
  EXPECT_EQ(m.model->server().tokenizer, 0);
  EXPECT_TRUE(m.model->server().pickerSensitive);
  m.model->setIndexing(false);
  EXPECT_FALSE(rig.settings->indexingEnabled.get());
  // No queue has run since the change, so the pane is made from the settings at each call and not
  // kept from the last report.
  EXPECT_FALSE(m.model->server().pickerSensitive);
  m.model->rebuildSearchIndex();
  EXPECT_EQ(m.commands, std::vector<std::string>{"rebuild-search-index"})
      << "the rebuild stays available";

  rig.settings->tokenizer.set("porter");
  // -1 means that no row is selected. The unknown name stays stored until the user picks a row.
  EXPECT_EQ(m.model->server().tokenizer, -1);
  m.model->chooseTokenizer(1);
  EXPECT_EQ(rig.settings->tokenizer.get(), "unicode61");
  EXPECT_EQ(m.model->server().tokenizer, 1);
  // With two rows the positions 0 and 1 are valid. -1, which is also the picker's "nothing
  // selected", and 2 must leave the setting alone.
  m.model->chooseTokenizer(-1);
  m.model->chooseTokenizer(2);
  EXPECT_EQ(rig.settings->tokenizer.get(), "unicode61");

  m.model->showLog();
  m.model->openDataFolder();
  // The model passes these actions on by name through runCommand and does not carry them out
  // itself. The vector holds them in the order of the clicks.
  EXPECT_EQ(m.commands, (std::vector<std::string>{"rebuild-search-index", "show-server-log",
                                                  "open-data-folder"}));
}

TEST(SettingsModel, TheGeneralPaneFollowsTheFolderThePortAndTheLoginItem) {
  SupervisorRig rig;
  ModelRig m(rig);
  const fs::path home = rig.paths.home();
  const fs::path code = home / "Code";
  rig.settings->codeRoot.set(code.string());
  EXPECT_EQ(m.model->general().codeRoot, "~/Code");
  // The folder is looked up on disk at each call: creating it below clears the flag with no change
  // to the setting.
  EXPECT_TRUE(m.model->general().folderMissing);
  fs::create_directories(code);
  EXPECT_FALSE(m.model->general().folderMissing);
  // Only whole components of the home folder are shortened.
  rig.settings->codeRoot.set(home.string() + "2/Code");
  // Here the stored path is the home path with a 2 added to its last name. Comparing characters
  // alone would turn it into "~2/Code".
  EXPECT_EQ(m.model->general().codeRoot, home.string() + "2/Code");

  for (std::int64_t port : {9000, 65535}) {
    // The note has to name the port now set; two values show that it is not a fixed text.
    rig.settings->port.set(port);
    EXPECT_EQ(m.model->general().agentsNote,
              "While Quillmere runs, agents can read reviews and reply through localhost:" +
                  std::to_string(port) +
                  " \u2014 even with no window open. When it is opened at login it starts in the "
                  "background.");
  }
  EXPECT_FALSE(m.model->general().updates) << "no updater: two sections and the banner";

  m.model->setKeepRunning(false);
  m.model->setShowStatusItem(true);
  EXPECT_FALSE(m.model->general().keepRunning);
  EXPECT_TRUE(m.model->general().showStatusItem);
  // keepRunningInBackground is read from the store itself. The fallback is true, so a missing key
  // would fail here.
  EXPECT_FALSE(rig.settings->defaults().boolean("keepRunningInBackground").value_or(true));
}

TEST(SettingsModel, AFailedLoginChangeShowsTheSystemsMessageUntilALaterSuccess) {
  SupervisorRig rig;
  ModelRig m(rig);
  m.item.failWith = "Permission denied";
  m.model->requestLogin(true);
  // Exactly one call: a failed change is not tried again.
  EXPECT_EQ(m.item.calls, std::vector<bool>{true});
  EXPECT_EQ(m.model->general().loginError, "Permission denied");
  EXPECT_FALSE(m.model->general().launchAtLogin) << "the switch shows what the system has";

  // Coming back to the pane reads the system again but neither sets nor clears.
  m.item.on = true;  // changed outside the app
  m.model->generalShown();
  EXPECT_EQ(m.item.calls, std::vector<bool>{true});
  EXPECT_TRUE(m.model->general().launchAtLogin);
  // Reading the state succeeds here, but no change has, so the message stays.
  EXPECT_EQ(m.model->general().loginError, "Permission denied");

  m.item.failWith.reset();
  // The switch is on at this point because of the outside change. This set is the first to
  // succeed, and that clears the message.
  m.model->requestLogin(false);
  EXPECT_EQ(m.item.calls, (std::vector<bool>{true, false}));
  EXPECT_EQ(m.model->general().loginError, std::nullopt);
  EXPECT_FALSE(m.model->general().launchAtLogin);
  EXPECT_FALSE(m.item.on);
}

TEST(SettingsModel, TheFolderPickerOpensInTheCodeFolderAndStoresOnlyALocalChoice) {
  SupervisorRig rig;
  ModelRig m(rig);
  rig.settings->codeRoot.set("/srv/code");
  m.model->chooseCodeRoot();
  ASSERT_EQ(m.chooser.opened.size(), 1u);
  EXPECT_EQ(m.chooser.opened[0].start, "/srv/code");
  EXPECT_EQ(m.chooser.opened[0].title, "Choose the folder that contains your git repositories.");
  EXPECT_EQ(m.chooser.opened[0].accept, "Choose");
  // Calling pending plays the user's answer; nullopt is what the picker gives on cancel.
  m.chooser.pending(std::nullopt);
  EXPECT_EQ(rig.settings->codeRoot.get(), "/srv/code") << "cancel changes nothing";
  m.model->chooseCodeRoot();
  // A relative path names no fixed folder, since its meaning would depend on the working
  // directory, so it is dropped like a cancel.
  m.chooser.pending(fs::path("relative/place"));
  EXPECT_EQ(rig.settings->codeRoot.get(), "/srv/code");
  m.model->chooseCodeRoot();
  m.chooser.pending(fs::path("/home/me/work"));
  EXPECT_EQ(rig.settings->codeRoot.get(), "/home/me/work");
  // The choice is in the store as well as in the live setting, so it survives a restart.
  EXPECT_EQ(rig.settings->defaults().string("codeRoot"), "/home/me/work");
}

TEST(SettingsModel, TheEnvironmentEditorStoresEditsAndShowsChangesMadeElsewhereWithoutWritingBack) {
  SupervisorRig rig;
  std::vector<std::string> stored;
  // This observer sees every value that is written to the setting, so an echo from the editor
  // would show up as an extra entry.
  auto watch = rig.settings->extraEnvironment.subscribe(
      [&](const std::string& text) { stored.push_back(text); });
  rig.run();
  // The first delivery, the value at the time of subscribing, was run just above and is dropped
  // here.
  stored.clear();

  std::string editor;
  int shown = 0;
  // Declared before it is filled because the callback below calls back into it. The binding's
  // deliveries come through the executor, so the pointer is set by the time one arrives.
  std::unique_ptr<TextBinding> binding;
  // Like a text buffer, the editor reports a change whenever text is put in it.
  binding =
      std::make_unique<TextBinding>(rig.settings->extraEnvironment, [&](const std::string& text) {
        ++shown;
        editor = text;
        // This is the echo of a real text buffer. edited has to recognise the text as the one just
        // shown; storing it again would cause another delivery and so a loop.
        binding->edited(editor);
      });
  rig.run();
  // The subscription's first delivery brings the empty text. It equals what the editor holds, so
  // the callback is not used.
  EXPECT_EQ(shown, 0) << "the editor already shows the empty text";

  // Typing: each keystroke is stored at once; the late deliveries of the
  // earlier ones never put old text back into the editor.
  for (const char* text : {"V", "VE", "VELDMARK_X=1"}) {
    // The editor's text changes first and the binding hears of it after, as with real typing. No
    // queue runs inside the loop, so three deliveries pile up.
    editor = text;
    binding->edited(editor);
    EXPECT_EQ(rig.settings->extraEnvironment.get(), text);
    EXPECT_EQ(rig.settings->defaults().string("extraEnvironment"), text);
  }
  rig.run();
  // Now "V", "VE" and the full line arrive in turn while the editor already holds the full line.
  // Showing the first would have thrown away what was typed since.
  EXPECT_EQ(shown, 0);
  EXPECT_EQ(editor, "VELDMARK_X=1");
  EXPECT_EQ(stored, (std::vector<std::string>{"V", "VE", "VELDMARK_X=1"}));

  stored.clear();
  // A change from elsewhere differs from the editor's text and from what it last stored, so this
  // one has to be shown, once.
  rig.settings->extraEnvironment.set("PATH=/x");
  rig.run();
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(editor, "PATH=/x");
  EXPECT_EQ(stored, std::vector<std::string>{"PATH=/x"}) << "nothing was written back";
}

TEST(SettingsModel, TheAdvancedPaneShowsItsFilesRevealsThemAndWarnsOfAnExposedServer) {
  // An ordinary run: the XDG folders under home, shortened.
  testing::HomeFixture fixture;
  // HOME is the only variable here, so each XDG folder falls back to its default place under it.
  const EnvironmentSnapshot env = testing::snapshot({{"HOME", fixture.home.string()}});
  TestHooks hooks(env);
  Paths paths(env, hooks, "/opt/q/bin/quillmere");
  SupervisorRig rig;
  // This model takes the ordinary paths, while its settings and server still come from the
  // isolated rig.
  ModelRig ordinary(rig, &paths);
  const auto files = ordinary.model->advanced().files;
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].label, "Reviews and comments");
  EXPECT_EQ(files[0].shown, "~/.local/share/quillmere/veld-mark.db");
  EXPECT_EQ(files[1].label, "Search index (disposable)");
  EXPECT_EQ(files[1].shown, "~/.cache/quillmere/index.db");
  EXPECT_EQ(files[2].label, "Server log");
  EXPECT_EQ(files[2].shown, "~/.local/state/quillmere/server.log");

  // The rig's isolated data folder lies outside its home: shown in full.
  ModelRig isolated(rig);
  const auto full = isolated.model->advanced().files;
  EXPECT_EQ(full[2].shown, (rig.data / "logs/server.log").string());
  // The log does not exist yet, so the call recorded below shows that the model hands over the
  // path without waiting for the file.
  ASSERT_FALSE(fs::exists(rig.paths.serverLog()));
  isolated.model->reveal(2);
  // The rows are 0 to 2, so 3 is past the end and must do nothing; the single recorded call
  // belongs to row 2.
  isolated.model->reveal(3);
  EXPECT_EQ(isolated.desktop.calls(),
            std::vector<std::string>{"reveal-file " + rig.paths.serverLog().string()});

  EXPECT_FALSE(isolated.model->advanced().exposes);
  rig.settings->extraEnvironment.set("VELDMARK_BIND=0.0.0.0:8788");
  EXPECT_TRUE(isolated.model->advanced().exposes);
}

TEST(SettingsModel, OnlyLinesThatOpenTheServerToOtherComputersWarn) {
  struct Case {
    std::string text;
    bool exposes;
  };
  const Case cases[] = {
      {"", false},
      {"VELDMARK_BIND=127.0.0.1:9000", false},
      {"VELDMARK_BIND=localhost:9000", false},
      {"VELDMARK_BIND=LOCALHOST", false},
      {"VELDMARK_BIND=[::1]:9000", false},
      {"VELDMARK_BIND=127.8.0.1", false},
      {"VELDMARK_BIND=0.0.0.0:8788", true},
      {"VELDMARK_BIND=192.168.1.5:80", true},
      {"VELDMARK_BIND=[::]:8788", true},
      {"VELDMARK_BIND=workstation.local:8788", true},
      {"VELDMARK_ALLOWED_HOSTS=review.example", true},
      {"VELDMARK_ALLOWED_HOSTS=", true},
      {"VELDMARK_BIND=0.0.0.0:1\nVELDMARK_BIND=127.0.0.1:1", false},
      {"# VELDMARK_BIND=0.0.0.0:1", false},
      {"PATH=/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The text goes through the real parser, which drops the commented line before exposesServer
    // sees any pairs.
    EXPECT_EQ(SettingsModel::exposesServer(parseExtraEnvironment(c.text)), c.exposes);
  }
}

TEST(InlineMarkup, BoldAndCodeBecomeTagsAndEverythingElseIsEscaped) {
  struct Case {
    std::string text, markup;
  };
  // Marks work only in pairs with something between them: a lone ** or backtick stays as typed,
  // and so do four backticks in a row. Text inside a pair is escaped too, so `<tag>` cannot add a
  // tag of its own to the markup.
  const Case cases[] = {
      {"The **+** button", "The <b>+</b> button"},
      {"one `VELDMARK_NAME=value` per line", "one <tt>VELDMARK_NAME=value</tt> per line"},
      {"a < b & \"c\"", "a &lt; b &amp; &quot;c&quot;"},
      {"`<tag>`", "<tt>&lt;tag&gt;</tt>"},
      {"unpaired ** and `", "unpaired ** and `"},
      {"empty ```` marks", "empty ```` marks"},
  };
  for (const Case& c : cases) EXPECT_EQ(inlineMarkup(c.text), c.markup) << c.text;
}

}  // namespace
}  // namespace qm::desktop

#pragma once
// SettingsModel: everything the settings window shows, worked out from the
// settings, the supervisor and the login item, so the window only binds
// widgets. Each pane is a plain value computed on demand; listeners hear of
// every change of a setting, of the server's phase or launched environment,
// and of the login state, and then read the panes again.
//
// The restart banner shows exactly while the supervisor's needsRestart()
// holds. Port text is committed by one rule (commitPort), whatever the field
// did to commit it, and clamped before it is stored, so nothing ever observes
// a port below 1024.
//
// Main executor's thread only; the window keeps it for the life of the app.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/executor.h"
#include "core/runtime/published.h"

namespace qm::desktop {

class AppSettings;
class Desktop;
class LoginItem;
class Paths;
class ServerController;
template <class T>
class Setting;

// The system's folder picker; `chosen` gets a local path, or nothing when the
// person cancelled or picked something that is not a local folder.
class FolderChooser {
 public:
  virtual ~FolderChooser() = default;
  virtual void chooseFolder(const std::filesystem::path& start, const std::string& title,
                            const std::string& acceptLabel,
                            std::function<void(std::optional<std::filesystem::path>)> chosen) = 0;
};

// Callbacks that stay registered while their Subscription lives.
class ChangeListeners {
 public:
  [[nodiscard]] Subscription add(std::function<void()> fn);
  void notify() const;

 private:
  struct Entry {
    std::shared_ptr<bool> active;
    std::function<void()> fn;
  };
  std::vector<Entry> entries_;
};

// The login switch's state: what the system has, and the message of the last
// failed change. Only a requested change calls the login item's set(); a
// refresh reads it and keeps the message.
class LoginSwitch {
 public:
  explicit LoginSwitch(LoginItem& item);

  bool on() const { return on_; }
  const std::optional<std::string>& error() const { return error_; }
  // Runs set(on) once: on success the message goes, on failure it is the
  // system's text and the switch shows what the system has.
  void request(bool on);
  // Reads the system's state again (the pane came on screen).
  void refresh();
  // Called after every request and refresh.
  [[nodiscard]] Subscription onChange(std::function<void()> fn) {
    return listeners_.add(std::move(fn));
  }

 private:
  LoginItem& item_;
  bool on_ = false;
  std::optional<std::string> error_;
  ChangeListeners listeners_;
};

struct GeneralPane {
  std::string codeRoot;  // "~" for the home folder
  bool folderMissing = false;
  bool launchAtLogin = false;
  std::optional<std::string> loginError;
  bool keepRunning = false;
  bool showStatusItem = false;
  std::string agentsNote;
  bool updates = false;  // the update check section
  bool banner = false;
};

struct ServerPane {
  std::string status;
  std::optional<std::string> process;   // "pid 5120 · native · v2.0.0"
  std::optional<std::string> degraded;  // two or more reasons, one per line
  std::string port;
  bool indexing = false;
  int tokenizer = -1;  // index into tokenizerChoices(); -1 when the stored value is neither
  bool pickerSensitive = false;
  bool banner = false;
};

struct PathRow {
  std::string label;
  std::string shown;  // the path, home written "~"
  std::filesystem::path file;
};

struct AdvancedPane {
  std::string extraEnvironment;
  bool exposes = false;  // the lines let other computers reach the server
  std::vector<PathRow> files;
  bool banner = false;
};

struct TokenizerChoice {
  std::string_view label;
  std::string_view value;
};

class SettingsModel {
 public:
  struct Setup {
    std::shared_ptr<Executor> executor;
    AppSettings* settings = nullptr;
    ServerController* server = nullptr;
    const Paths* paths = nullptr;
    Desktop* desktop = nullptr;
    LoginSwitch* login = nullptr;
    FolderChooser* chooser = nullptr;
    // Whether the update check section shows; empty: it never does.
    std::function<bool()> updatesAvailable;
    // Runs one of the app's commands by its action name ("show-server-log").
    std::function<void(std::string_view)> runCommand;
  };

  explicit SettingsModel(Setup setup);
  SettingsModel(const SettingsModel&) = delete;
  SettingsModel& operator=(const SettingsModel&) = delete;

  // `fn` runs after each change the panes depend on, while the subscription lives.
  [[nodiscard]] Subscription onChange(std::function<void()> fn) {
    return listeners_.add(std::move(fn));
  }

  GeneralPane general() const;
  ServerPane server() const;
  AdvancedPane advanced() const;
  bool bannerShown() const;

  // --- what the controls do ---
  void chooseCodeRoot();
  void generalShown();  // reads the login item's state again
  void requestLogin(bool on);
  void setKeepRunning(bool on);
  void setShowStatusItem(bool on);
  // The port field committed `text` (Return or focus leaving it): an optional
  // sign and ASCII digits within 64 bits, blanks around it ignored, is clamped
  // to 1024-65535 and stored once; anything else changes nothing. The field
  // then shows server().port again.
  void commitPort(std::string_view text);
  void setIndexing(bool on);
  void chooseTokenizer(int index);
  void reveal(std::size_t fileIndex);
  void restartServer();
  // Through the app's commands: the log, the data folder, the confirmed rebuild.
  void showLog();
  void openDataFolder();
  void rebuildSearchIndex();

  AppSettings& settings() { return settings_; }

  static const std::vector<TokenizerChoice>& tokenizerChoices();
  static std::optional<std::int64_t> parsePort(std::string_view text);
  static std::int64_t clampPort(std::int64_t port);
  // "pid 5120 · native · v2.0.0"; "unknown" and "?" stand in for what is absent.
  static std::string processText(std::int64_t pid, const std::optional<std::string>& runtime,
                                 const std::optional<std::string>& version);
  // Whether the extra lines open the server beyond this machine: a
  // VELDMARK_BIND (the last one counts) whose host is not loopback, or any
  // VELDMARK_ALLOWED_HOSTS.
  static bool exposesServer(const std::vector<std::pair<std::string, std::string>>& pairs);

  static constexpr std::string_view kChooserTitle =
      "Choose the folder that contains your git repositories.";
  static constexpr std::string_view kChooserAccept = "Choose";

 private:
  void changed() const;

  Setup setup_;
  AppSettings& settings_;
  ServerController& server_;
  std::vector<Subscription> subscriptions_;
  ChangeListeners listeners_;
};

// Keeps an editor and a text setting in step: the person's edits are stored
// at once, a value stored elsewhere reaches the editor without being written
// back. `show` puts text into the editor; the editor's change signal may call
// edited() from inside it.
class TextBinding {
 public:
  TextBinding(Setting<std::string>& setting, std::function<void(const std::string&)> show);
  void edited(const std::string& text);

 private:
  void arrived();
  Setting<std::string>& setting_;
  std::function<void(const std::string&)> show_;
  std::string shown_;
  bool showing_ = false;
  Subscription subscription_;
};

}  // namespace qm::desktop

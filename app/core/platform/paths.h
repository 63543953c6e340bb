#pragma once
// Paths: every place on disk the app touches, named once. In an ordinary run the
// app's folders follow the XDG base directories:
//   appSupport  $XDG_DATA_HOME/quillmere   (default ~/.local/share/quillmere)
//   caches      $XDG_CACHE_HOME/quillmere  (default ~/.cache/quillmere)
//   logs        $XDG_STATE_HOME/quillmere  (default ~/.local/state/quillmere)
//   preferences $XDG_CONFIG_HOME/quillmere (default ~/.config/quillmere)
// An XDG variable that is empty or not an absolute path is ignored, as the XDG
// rules say. With an isolated data folder (TestHooks::dataRoot) the three data
// folders lie in it instead ("support", "caches", "logs"); the preferences stay
// where they are, and isolated runs use a store of their own there.
//
// Values are fixed at construction, except the two that follow the running
// program (serverBinary, webRoot). Read-only afterwards: safe from any thread.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/platform/environment.h"

namespace qm::desktop {

class TestHooks;

class Paths {
 public:
  // Over the process snapshot, `hooks` and /proc/self/exe.
  static Paths ofProcess(const TestHooks& hooks);

  // `executable` is the running program; `passwdHome` answers the home folder
  // when HOME is unset or empty.
  Paths(const EnvironmentSnapshot& env, const TestHooks& hooks, std::filesystem::path executable,
        std::function<std::optional<std::string>()> passwdHome = systemPasswdHome);

  // The user's home folder as the password database has it (nothing when it cannot be read).
  static std::optional<std::string> systemPasswdHome();

  const std::filesystem::path& home() const { return home_; }
  const std::optional<std::filesystem::path>& isolatedRoot() const { return isolatedRoot_; }
  const std::filesystem::path& appSupport() const { return appSupport_; }
  const std::filesystem::path& caches() const { return caches_; }
  const std::filesystem::path& logs() const { return logs_; }
  const std::filesystem::path& preferences() const { return preferences_; }
  std::filesystem::path database() const { return appSupport_ / "veld-mark.db"; }
  std::filesystem::path artifacts() const { return appSupport_ / "artifacts"; }
  std::filesystem::path indexDatabase() const { return caches_ / "index.db"; }
  std::filesystem::path serverLog() const { return logs_ / "server.log"; }
  std::filesystem::path legacyDataDir() const { return home_ / ".config/veld-mark/data"; }
  // VELDMARK_SERVER_BINARY when present, else quillmere-server beside this program.
  std::filesystem::path serverBinary() const;
  // True when VELDMARK_SERVER_BINARY chose the server, so a missing one is told apart.
  bool serverBinaryNamed() const { return serverBinaryVar_.has_value(); }
  // VELDMARK_STATIC_DIR when present, else <program folder>/../share/quillmere/web.
  std::filesystem::path webRoot() const;

  // The XDG bases themselves, after the rules above (earlier identities kept
  // their folders under them too).
  const std::filesystem::path& dataHome() const { return dataHome_; }
  const std::filesystem::path& cacheHome() const { return cacheHome_; }
  const std::filesystem::path& stateHome() const { return stateHome_; }
  const std::filesystem::path& configHome() const { return configHome_; }

  // `path` with the home folder at its start written "~", as texts shown to the
  // user name folders; any other path unchanged.
  std::string abbreviated(const std::filesystem::path& path) const;

  // Creates appSupport, caches and logs in this order, with missing parents,
  // mode 0700. Never fails: a folder that cannot be made is skipped.
  void ensureDirectories() const;

 private:
  std::filesystem::path home_;
  std::optional<std::filesystem::path> isolatedRoot_;
  std::filesystem::path dataHome_, cacheHome_, stateHome_, configHome_;
  std::filesystem::path appSupport_, caches_, logs_, preferences_;
  std::filesystem::path executable_;
  std::optional<std::string> serverBinaryVar_, staticDirVar_;
};

}  // namespace qm::desktop

#pragma once
// AppSettings: the app's preferences as published values, each mirrored by one
// key of the settings store and written the moment it is set (no save step).
// One shared instance, made on first use; its values are read and set on the
// main executor's thread, and subscribers hear of every set after the setter
// has returned. Nothing reloads them when another process changes the file.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime/executor.h"
#include "core/runtime/published.h"
#include "core/settings/settings_store.h"

namespace qm::desktop {

class Paths;
class TestHooks;

// One preference: a published value that writes itself to its store key on set.
template <class T>
class Setting {
 public:
  Setting(std::shared_ptr<Executor> executor, SettingsStore& store, std::string key, T initial)
      : store_(store), key_(std::move(key)), value_(std::move(executor), std::move(initial)) {}

  const T& get() const { return value_.get(); }
  // Observers hear of it (later, on the executor), then it is written at once.
  void set(T value) {
    value_.set(value);
    store_.set(key_, SettingValue(std::move(value)));
  }
  [[nodiscard]] Subscription subscribe(std::function<void(const T&)> fn) {
    return value_.subscribe(std::move(fn));
  }
  const std::string& key() const { return key_; }

 private:
  SettingsStore& store_;
  std::string key_;
  Published<T> value_;
};

class AppSettings {
 public:
  AppSettings(const Paths& paths, const TestHooks& hooks, std::shared_ptr<Executor> executor);

  // The store's name: "settings", or "<app id>.selftest" on an isolated data folder.
  static std::string storeName(bool isolated);
  // ~/Code when it is a folder (a link to one counts), else the home folder.
  static std::string defaultCodeRoot(const Paths& paths);

  // The store other parts keep their own keys in ("openTabs", "reportEmail", ...).
  SettingsStore& defaults() { return defaults_; }

  // The user's extra server variables: one NAME=value per line of
  // extraEnvironment, trimmed, comments ("#") and lines without a name skipped.
  std::vector<std::pair<std::string, std::string>> extraEnvironmentPairs() const;

 private:
  static bool registerDefaults(SettingsStore& store);
  static std::string initialCodeRoot(const SettingsStore& store, const TestHooks& hooks,
                                     const Paths& paths);
  static std::int64_t initialPort(const SettingsStore& store, const TestHooks& hooks);

  SettingsStore defaults_;
  [[maybe_unused]] bool registered_;

 public:
  Setting<std::string> codeRoot;
  Setting<std::int64_t> port;
  Setting<bool> indexingEnabled;
  Setting<std::string> tokenizer;
  Setting<std::string> extraEnvironment;
  Setting<bool> keepRunningInBackground;
  Setting<bool> showStatusItem;
  Setting<double> pageZoom;
};

// Parses the extra-environment text (see extraEnvironmentPairs). Lines break at
// LF, CR, CRLF, VT, FF, NEL, LS and PS; a pair holding a NUL is dropped, as no
// process environment can carry it.
std::vector<std::pair<std::string, std::string>> parseExtraEnvironment(std::string_view text);

// The executor of the main thread, installed once by the program at start.
void setMainExecutor(std::shared_ptr<Executor> executor);
std::shared_ptr<Executor> mainExecutor();

}  // namespace qm::desktop

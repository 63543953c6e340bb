#pragma once
// EnvironmentSnapshot: the process environment copied once, the only way app
// code reads environment variables (never getenv: GTK and the web engine change
// the environment after start, and tests hand in tables of their own).
//
// The test switches (names beginning "VELDMARK_APP_" or "VELDMARK_SELF_TEST")
// are not answered by get(): they are read through TestHooks alone, which
// honours them only on an isolated data folder.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qm::desktop {

class TestHooks;

class EnvironmentSnapshot {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;

  EnvironmentSnapshot() = default;
  explicit EnvironmentSnapshot(Map vars) : vars_(std::move(vars)) {}

  // The process environment, copied at the first call; later changes to the
  // environment are not seen. Thread-safe.
  static const EnvironmentSnapshot& process();
  // A fresh copy of the process environment as it is now.
  static EnvironmentSnapshot capture();

  static bool isTestSwitch(std::string_view name);

  // A variable's value, the empty text included; nothing when absent or a test switch.
  std::optional<std::string> get(std::string_view name) const;
  // A value that is set and not empty.
  std::optional<std::string> nonEmpty(std::string_view name) const;
  // Every variable, as inherited (passed on to child processes unread).
  const Map& all() const { return vars_; }

 private:
  friend class TestHooks;
  std::optional<std::string> raw(std::string_view name) const;
  Map vars_;
};

}  // namespace qm::desktop

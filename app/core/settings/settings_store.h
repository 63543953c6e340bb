#pragma once
// SettingsStore: a named store of preferences, the JSON object file
// <folder>/<name>.json (the app's is "settings", an isolated run's
// "<app id>.selftest"). Each key holds a JSON value.
//
// A set re-reads the file under an exclusive flock of <file>.lock, changes its
// one key, writes a temporary file beside the file (0600, fsync) and renames it
// over: keys this process does not know and keys other processes wrote since
// survive, and a reader sees the old file or the new one, never a mix. A file
// that is not a JSON object is set aside as <name>.json.corrupt-<UTC time> and
// not overwritten; a symbolic link is written through to its target.
//
// Registered defaults answer reads of keys with no stored value; they live in
// memory only and never reach the file. Values are read from the file when the
// store is made and after each set; other writers' later changes are seen at
// the next set or reload(). Safe from any thread.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qm::desktop {

using SettingValue = std::variant<bool, std::int64_t, double, std::string>;

class SettingsStore {
 public:
  SettingsStore(std::filesystem::path folder, std::string name);
  ~SettingsStore();

  const std::filesystem::path& file() const { return file_; }

  void registerDefaults(const std::vector<std::pair<std::string, SettingValue>>& defaults);

  // A stored value of that type, else a registered default of that type, else nothing.
  std::optional<std::string> string(std::string_view key) const;
  std::optional<std::int64_t> integer(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<double> number(std::string_view key) const;
  // True when the file holds the key (registered defaults do not count).
  bool stores(std::string_view key) const;

  void set(std::string_view key, const SettingValue& value);

  // A stored value of any JSON shape, as compact JSON text (defaults do not count).
  std::optional<std::string> storedJson(std::string_view key) const;
  // Stores a value given as JSON text; false (and nothing written) when it is not JSON.
  bool setJson(std::string_view key, std::string_view text);

  // The stored keys with their values as JSON texts, in key order.
  std::vector<std::pair<std::string, std::string>> storedEntries() const;
  // Stores each (key, JSON text) whose key the file does not hold yet, in one
  // write; texts that are not JSON are skipped. Returns how many were stored.
  std::size_t addMissing(const std::vector<std::pair<std::string, std::string>>& entries);

  void reload();

 private:
  struct Values;
  template <class Edit>
  void update(Edit&& edit);
  std::filesystem::path file_;
  mutable std::mutex mu_;
  std::unique_ptr<Values> stored_;
  std::unique_ptr<Values> defaults_;
};

}  // namespace qm::desktop

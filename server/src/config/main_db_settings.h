#pragma once
// MainDbSettings: what opening the main database needs from the configuration,
// so the store does not depend on every other setting. Config::main_db_settings
// makes it.
#include <filesystem>

namespace qm {

struct MainDbSettings {
  std::filesystem::path path;  // the database file (Config::db_path)
  // The run mode (Config::native): on the user's machine rather than in a
  // container. It picks the connections' journal mode and busy timeout.
  bool native = true;
};

}  // namespace qm

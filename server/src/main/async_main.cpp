#include "main/async_main.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "config.h"
#include "main/health_probe.h"
#include "util/log.h"
#include "util/utf8.h"
#include "util/version.h"
#include "util/walk_threads.h"

namespace qm::main {
namespace {

enum class CommandLineMode { Serve, Health, Version };

// "--health" is looked for among all arguments first, then
// "--version" / "-V"; matches are whole and case-sensitive, everything else is
// ignored (an argument that is not UTF-8 can never equal a switch).
CommandLineMode scan_command_line(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--health") return CommandLineMode::Health;
  }
  for (const auto& a : args) {
    if (a == "-V" || a == "--version") return CommandLineMode::Version;
  }
  return CommandLineMode::Serve;
}

// VELDMARK_LOG when it is valid UTF-8; logging::init treats the rest.
std::optional<std::string> log_filter_text() {
  const char* raw = std::getenv("VELDMARK_LOG");
  if (!raw || !util::is_valid_utf8(raw)) return std::nullopt;
  return std::string(raw);
}

std::string path_text(const std::filesystem::path& p) { return util::lossy_utf8(p.native()); }

}  // namespace

boost::asio::awaitable<void> async_main(std::vector<std::string> args) {
  // Steps 1 to 15 run before any task exists: the work below is done directly,
  // not through blocking jobs, and nothing needs locking.

  // 1. Command line, before logging, configuration and any file.
  switch (scan_command_line(args)) {
    case CommandLineMode::Health:
      run_health_mode();  // ends the process
    case CommandLineMode::Version:
      std::fputs(std::string(util::kNameAndVersion).append("\n").c_str(), stdout);
      co_return;
    case CommandLineMode::Serve:
      break;
  }

  // 2. Logging, filtered by VELDMARK_LOG (the default list when unusable).
  logging::init(log_filter_text());

  // 3. Configuration; a malformed VELDMARK_BIND ends the process with 101 here.
  const auto config = std::make_shared<const Config>(Config::from_env());

  // 4. The start line.
  logging::info("veld_mark", "starting " + std::string(util::kNameAndVersion),
                {{"runtime", config->native ? "native" : "container"},
                 {"code_root", path_text(config->code_root)},
                 {"db", path_text(config->db_path)},
                 {"index_db", path_text(config->index_db_path)}});

  // 5. Code-root check (links followed); a warning only, nothing depends on it.
  {
    std::error_code ec;
    if (!std::filesystem::is_directory(config->code_root, ec)) {
      logging::warn("veld_mark", "code root " + path_text(config->code_root) + " is not " +
                                     (config->native ? "a folder" : "mounted") +
                                     " — no repos will be discoverable");
    }
  }

  // 6. The directory walker's thread count (at least 1).
  util::set_walk_thread_count(config->walk_threads);

  // 7. Database lock follows here, then
  //    the main and index databases, the shared state, the router, the bind and
  //    serving.
  co_return;
}

}  // namespace qm::main

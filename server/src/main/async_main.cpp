#include "main/async_main.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "api/routes.h"
#include "api/site_routes.h"
#include "state/app_state.h"
#include "base/startup_error.h"
#include "base/timestamp.h"
#include "base/utf8.h"
#include "base/version.h"
#include "config/config.h"
#include "events/events.h"
#include "http/http_server.h"
#include "http/service.h"
#include "main/background_tasks.h"
#include "main/health_probe.h"
#include "main/listener.h"
#include "main/shutdown.h"
#include "main/startup_storage.h"
#include "repos/paths.h"
#include "runtime/blocking.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "runtime/task_handle.h"
#include "runtime/walk_threads.h"
#include "store/rows.h"
#include "watch/registry.h"
#include "workstreams/artifact_file.h"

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
  if (!raw || !base::is_valid_utf8(raw)) return std::nullopt;
  return std::string(raw);
}

std::string path_text(const std::filesystem::path& p) { return base::lossy_utf8(p.native()); }

// The size past which the log file the server appends to is rotated while it
// runs: the size past which the app rotates server.log before a launch, so a
// server that runs for weeks leaves the same two generations behind.
constexpr std::uint64_t kLogRotateAbove = 8u << 20;

// The two database steps after the databases are open name themselves in
// front of the database's reason, so "Error: " says which step failed.
void reset_local_source(const store::MainDb& db, const Config& config) {
  try {
    auto conn = db.conn();
    conn->execute(
        "UPDATE source SET root = ?2, label = 'Local', status = 'online', stale = 0,\n"
        "         last_error = NULL WHERE id = ?1",
        std::int64_t{1}, repos::display_code_root(config));
  } catch (const std::exception&) {
    base::rethrow_as_startup_error("could not update the local source");
  }
}

std::vector<store::Repo> active_repos(const store::MainDb& db) {
  try {
    auto conn = db.conn();
    auto st = conn->prepare(
        "SELECT * FROM repo WHERE active = 1 ORDER BY created_at, display_name COLLATE NOCASE");
    return store::rows::collect_repos(st);
  } catch (const std::exception&) {
    base::rethrow_as_startup_error("could not read the active repositories");
  }
}

std::vector<store::Source> ssh_sources(const store::MainDb& db) {
  try {
    auto conn = db.conn();
    std::vector<store::Source> sources = store::sources_list(*conn);
    std::erase_if(sources, [](const store::Source& s) { return s.kind != store::SourceKind::ssh; });
    return sources;
  } catch (const std::exception&) {
    base::rethrow_as_startup_error("could not read the sources");
  }
}

boost::asio::awaitable<void> git_version_line() { co_await runtime::run_blocking(log_git_version); }

// A failed start-up step as the app's log shows it: the step, then the
// system's reason in the "(os error N)" form, never a library's own rendering
// (Boost's names its source file and line).
[[noreturn]] void throw_startup_failure(const std::string& step,
                                        const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    base::throw_startup_os_error(step, std::error_code(ec.value(), std::generic_category()));
  }
  throw base::StartupError(step + ": " + ec.message());
}

void create_artifacts_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) base::throw_startup_os_error("cannot create " + path_text(folder), ec);
}

// Uploads cut short by a kill leave their temporary files behind; nothing else
// ever removes them. Only files older than this start are the server's own
// leftovers: an upload of this run cannot be older.
void remove_unfinished_uploads(const std::filesystem::path& folder,
                               std::filesystem::file_time_type started) {
  const auto removed = qm::workstreams::remove_unfinished_uploads(folder, started);
  if (removed.files == 0) return;
  logging::info("veld_mark", "removed unfinished uploads left by an earlier run",
                {{"files", std::to_string(removed.files)},
                 {"bytes", std::to_string(removed.bytes)},
                 {"folder", path_text(folder)}});
}

struct Listening {
  boost::asio::ip::tcp::acceptor acceptor;
  BindAddress bound;  // with the port the system chose for port 0
};

// Steps 15 and 17: the listening socket, and the address it is bound to.
Listening bind_and_listen(const boost::asio::any_io_executor& executor, const BindAddress& bind) {
  try {
    auto acceptor = bind_listener(executor, bind);
    BindAddress bound = bind;
    bound.port = acceptor.local_endpoint().port();
    return Listening{std::move(acceptor), bound};
  } catch (const boost::system::system_error& e) {
    throw_startup_failure("could not bind " + bind.to_string(), e.code());
  }
}

}  // namespace

boost::asio::awaitable<void> async_main(std::vector<std::string> args) {
  const auto started = std::filesystem::file_time_type::clock::now();
  // Steps 1 to 15 run before any task exists, so nothing needs locking. They
  // run on an event-loop thread: the database work among them is handed to the
  // blocking pool and awaited, as all blocking work is.

  // 1. Command line, before logging, configuration and any file.
  switch (scan_command_line(args)) {
    case CommandLineMode::Health:
      run_health_mode();  // ends the process
    case CommandLineMode::Version:
      std::fputs(std::string(base::kNameAndVersion).append("\n").c_str(), stdout);
      co_return;
    case CommandLineMode::Serve:
      break;
  }

  // 2. Logging, filtered by VELDMARK_LOG (the default list when unusable).
  logging::init(log_filter_text());
  logging::rotate_stdout_above(kLogRotateAbove);

  // 3. Configuration; a malformed VELDMARK_BIND ends the process with 101 here.
  const auto config = std::make_shared<const Config>(Config::from_env());

  // 4. The start line.
  logging::info("veld_mark", "starting " + std::string(base::kNameAndVersion),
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
  runtime::set_walk_thread_count(config->walk_threads);
  if (config->index_intervals_swapped) {
    logging::warn("veld_mark::index",
                  "VELDMARK_INDEX_MIN_INTERVAL_MS is above VELDMARK_INDEX_MAX_INTERVAL_MS; "
                  "using them the other way round");
  }

  // 7-9. Database lock, main database (statuses 4, 5 and 6 end the process
  //      there, from the pool thread), index database. The lock is held until
  //      this routine returns.
  // 10. Source 1 is the local code root: keep its row in step with the configuration.
  // 11. The artifacts folder, without the temporary files of uploads a kill cut short.
  auto open_job = [config, started] {
    auto storage = open_storage(*config);
    reset_local_source(storage.main_db, *config);
    create_artifacts_folder(config->artifacts_dir);
    remove_unfinished_uploads(config->artifacts_dir, started);
    return storage;
  };
  auto storage = co_await runtime::run_blocking(std::move(open_job));

  // 12. The event channel; its first receiver is dropped at once, so events
  //     have receivers only while pages listen.
  auto channel = events::channel();
  { auto unused = std::move(channel.second); }

  // 13-14. Shared state and router.
  auto state = state::AppState::create(storage.main_db, storage.index_db, base::now_rfc3339(), config,
                                     channel.first);
  auto service = std::make_shared<http::Service>(api::router(state), config->allowed_hosts);
  api::add_response_compression(*service);

  // 15. Bind (status 3 when the address is taken).
  auto executor = co_await boost::asio::this_coro::executor;
  Listening listening = bind_and_listen(executor, config->bind);

  // 16. The git version line; nothing waits for it.
  runtime::spawn_task(executor, git_version_line(), "git version");

  // 17. The address with the port actually bound.
  logging::info("veld_mark", "listening on http://" + listening.bound.to_string());

  // 18. Active repositories, each with its supervisor, in the query's order.
  auto repos_job = [db = storage.main_db] { return active_repos(db); };
  const auto repos = co_await runtime::run_blocking(std::move(repos_job));
  for (const auto& repo : repos) watch::start_watching(state, repo);
  logging::info("veld_mark", "opening " + std::to_string(repos.size()) + " repo(s)");
  // The app watches for the start-up lines: they go out now, not with the
  // next background flush.
  logging::flush();

  // 19. The daily backup timer.
  runtime::spawn_task(executor,
                      daily_backup_task(runtime::Runtime::current()->blocking(), config->db_path,
                                        storage.main_db.pool),
                      "daily backup");

  // 20. One refresh of every SSH source, in the background: a host that does
  //     not answer must not hold up serving.
  auto sources_job = [db = storage.main_db] { return ssh_sources(db); };
  std::vector<store::Source> sources = co_await runtime::run_blocking(std::move(sources_job));
  runtime::spawn_task(executor, startup_ssh_refresh_task(state, std::move(sources)),
                      "startup SSH source refresh");

  // 21. Serve until SIGINT, SIGTERM or the loss of the parent process; the
  //     trigger installs nothing until serving begins.
  auto server = std::make_shared<http::HttpServer>(service);
  co_await server->serve(listening.acceptor, shutdown_signal());

  // 22. Tidy up; the lock file closes as `storage` goes.
  logging::info("veld_mark", "shutting down");
  state->abort_watchers();
  state.reset();
  server.reset();
  service.reset();
  co_return;
}

}  // namespace qm::main

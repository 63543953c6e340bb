/*
 * Brings the database file to the current schema on one temporary connection, then builds the
 * shared pool. The connection in upgrade_main_db is local, so it is gone before open_main_db
 * creates the pool, and an exception there means no pool is built.
 */
#include "store/main_db.h"

#include <system_error>

#include "runtime/log.h"
#include "runtime/job_queue.h"
#include "store/durability.h"
#include "store/lock.h"
#include "store/open_errors.h"
#include "store/schema.h"
#include "store/settings.h"

namespace qm::store {

namespace {

// A missing, empty or unreadable file is a new database: no check, no copy.
bool holds_data(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return !ec && size > 0;
}

}  // namespace

void upgrade_main_db(const MainDbSettings& settings) {
  const auto& path = settings.path;
  create_parent_folder(path);
  durability::remove_unfinished_copies(durability::backups_dir(path));
  // Measured before the open, so nothing written by the connection or its settings can make a new
  // database look like an old one.
  const bool existed = holds_data(path);

  auto conn = sqlite::Connection::open(path);
  ConnSettings{settings.native}(conn);

  if (existed) {
    // A missing result becomes an empty text, which is not "ok" and so counts as damage.
    auto verdict = conn.query_text("PRAGMA quick_check").value_or("");
    if (verdict != "ok") throw DatabaseDamaged(verdict);
  }

  auto version = schema_version(conn);
  if (existed && version > 0 && version < schema::CURRENT_VERSION) {
    try {
      auto copy = durability::backup_now(conn, path, durability::upgrade_name(version));
      logging::info("veld_mark::db", "upgrading the database from v" + std::to_string(version) +
                                         "; the old one is saved at " + copy.string());
    } catch (const std::exception& e) {
      // A copy is a safety net, not a precondition: the upgrade still goes on.
      logging::warn("veld_mark::db", "could not save a copy of the database before upgrading it",
                    {{"error", e.what()}});
    }
  }

  version = schema_version(conn);
  schema::migrate(conn, version);
}

std::shared_ptr<sqlite::Pool> build_main_pool(const MainDbSettings& settings, sqlite::PoolOptions options) {
  return std::make_shared<sqlite::Pool>(settings.path, ConnSettings{settings.native}, options);
}

MainDb::MainDb(std::filesystem::path file, std::shared_ptr<sqlite::Pool> connections,
               std::size_t max_connections)
    : path(std::move(file)),
      pool(std::move(connections)),
      jobs(std::make_shared<runtime::JobQueue>(max_connections)) {}

MainDb open_main_db(const MainDbSettings& settings) {
  upgrade_main_db(settings);
  // Both the pool and the job queue use the default PoolOptions here; a pool built with another
  // max_size needs that number passed to MainDb too.
  return MainDb{settings.path, build_main_pool(settings)};
}

}  // namespace qm::store

#pragma once
// The main database: the file that holds what a person cannot recreate
// (comments, reviews, workstreams, branch notes). Opening it brings it from any
// older schema to the current one, with a copy made before every upgrade.
//
// Callers take the database lock (db/lock.h) first; the lock, not SQLite's
// own locking, keeps a second server away. Start-up runs these on one thread
// before any other task exists.
#include <cstddef>
#include <filesystem>
#include <memory>

#include "config/main_db_settings.h"
#include "sqlite/pool.h"

namespace qm::runtime {
class JobQueue;
}

namespace qm::store {

// The handle AppState carries. Copies share the pool.
struct MainDb {
  MainDb() = default;
  // `jobs` gets as many slots as `pool` may open connections.
  MainDb(std::filesystem::path path, std::shared_ptr<sqlite::Pool> pool,
         std::size_t max_connections = sqlite::PoolOptions{}.max_size);

  std::filesystem::path path;
  std::shared_ptr<sqlite::Pool> pool;
  // One slot per pooled connection: request jobs take one before they are
  // handed to a thread, so jobs beyond the pool wait in this queue, not each on
  // a blocking thread of its own (api/db_jobs.h).
  std::shared_ptr<runtime::JobQueue> jobs;

  // A pooled connection (waits at most the pool's 30 seconds).
  sqlite::PooledConnection conn() const { return pool->get(); }
};

// Every step before the pool, on one bootstrap connection: create the folder,
// remove what unfinished backup copies left behind, apply the connection
// settings of the mode, run "PRAGMA quick_check" on a file that held data,
// refuse a newer schema, copy an older one into the backups folder, and apply
// the pending migrations. Throws DatabaseDamaged (a failed check),
// SchemaTooNew, SqliteError, or "schema migration vN failed: ...". SQLite
// corruption found on the way is left as SqliteError for the caller to
// classify.
void upgrade_main_db(const MainDbSettings& settings);

// The pool of the main database with the connection settings of `settings.native`.
std::shared_ptr<sqlite::Pool> build_main_pool(const MainDbSettings& settings, sqlite::PoolOptions options = {});

// upgrade_main_db, then build_main_pool.
MainDb open_main_db(const MainDbSettings& settings);

}  // namespace qm::store

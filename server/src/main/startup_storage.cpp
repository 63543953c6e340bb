#include "main/startup_storage.h"

#include <sqlite3.h>

#include <optional>
#include <string>

#include "base/error_chain.h"
#include "runtime/exit.h"
#include "runtime/log.h"
#include "sqlite/sqlite_error.h"
#include "store/database_files.h"
#include "store/durability.h"
#include "store/open_errors.h"

namespace qm::main {

namespace {

bool is_damage_mark(const std::exception& e) {
  if (const auto* s = dynamic_cast<const sqlite::SqliteError*>(&e)) {
    return s->primary_code() == SQLITE_CORRUPT || s->primary_code() == SQLITE_NOTADB;
  }
  if (dynamic_cast<const sqlite::PoolError*>(&e)) {
    std::string_view text = e.what();
    return text.find("not a database") != std::string_view::npos ||
           text.find("malformed") != std::string_view::npos;
  }
  return false;
}

std::shared_ptr<sqlite::Pool> open_index_recreating_once(const Config& config) {
  try {
    return store::open_index_db(config.index_db_path, config.word_tokenizer);
  } catch (const std::exception& e) {
    if (!is_database_corruption_error(e)) throw;
    // The failed pool is gone by now (destroyed while the error left
    // open_index_db), so no connection can touch the files being deleted. The
    // pool gives up at once on a file that is not a database, so this runs
    // without its 30-second wait.
    logging::warn("veld_mark::db", "index database is corrupt; recreating cleanly",
                  {{"path", config.index_db_path.string()}, {"error", base::join_error_chain(e)}});
  }
  store::remove_database_files(config.index_db_path);
  return store::open_index_db(config.index_db_path, config.word_tokenizer);
}

}  // namespace

std::exception_ptr classify_database_open_error(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    if (!base::walk_error_chain(e, is_damage_mark)) return error;
    if (dynamic_cast<const store::DatabaseDamaged*>(&e)) return error;
    return std::make_exception_ptr(store::DatabaseDamaged(e.what()));
  } catch (...) {
    return error;
  }
}

bool is_database_corruption_error(const std::exception& error) {
  return base::walk_error_chain(error, is_damage_mark);
}

StorageHandles open_storage(const Config& config) {
  // Before anything is opened: a FIFO in any of these places would hang the
  // start-up with nothing in the log.
  store::require_regular_database_files(config.db_path);
  store::require_regular_database_files(config.index_db_path);
  std::optional<store::DatabaseLock> lock;
  try {
    lock.emplace(store::DatabaseLock::acquire(config.db_path));
  } catch (const store::DatabaseInUse& e) {
    runtime::exit_with_log(5, logging::Level::Error, e.what());
  }

  try {
    store::upgrade_main_db(config.main_db_settings());
  } catch (...) {
    auto classified = classify_database_open_error(std::current_exception());
    try {
      std::rethrow_exception(classified);
    } catch (const store::SchemaTooNew& e) {
      runtime::exit_with_log(4, logging::Level::Error, e.what());
    } catch (const store::DatabaseDamaged& e) {
      runtime::exit_with_log(6, logging::Level::Error,
                             std::string(e.what()) + ". Nothing was changed. Backups are in " +
                                 store::durability::backups_dir(config.db_path).string());
    }
  }

  store::MainDb main_db{config.db_path, store::build_main_pool(config.main_db_settings())};
  store::IndexDb index_db(config.index_db_path, open_index_recreating_once(config),
                       config.word_tokenizer);
  return StorageHandles{std::move(*lock), std::move(main_db), std::move(index_db)};
}

}  // namespace qm::main

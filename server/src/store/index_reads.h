#pragma once
// Reading the index database so that damage heals: the index is disposable, so
// corruption met by any query, wherever it is met, starts the rebuild of the
// file (rebuild_corrupt_index_db) instead of failing every later request until
// a restart. While damage is known and no rebuild has finished, the index
// counts as damaged (health lists it).
#include <exception>
#include <utility>

#include "base/api_error.h"
#include "sqlite/connection.h"
#include "sqlite/sqlite_error.h"
#include "store/index_db.h"

namespace qm::store {

// True from the moment corruption is handed to rebuild_corrupt_index_db until a
// rebuild has put a fresh file in place.
bool index_damaged(const IndexDb& db);

// The answer of a read that met a damaged index file: by the time it is thrown
// the file has been rebuilt (or the rebuild has logged why not), so the same
// request sent again reads the fresh, refilling index.
ApiError index_rebuilt_error();

// Runs `read` on a connection of the current pool and gives its result. Damage
// the read meets hands the connection to rebuild_corrupt_index_db and throws
// index_rebuilt_error(); other errors pass unchanged.
template <class Read>
auto read_index(const IndexDb& db, Read&& read) -> decltype(read(std::declval<sqlite::Connection&>())) {
  sqlite::PooledConnection conn = index_conn(db);
  try {
    return read(*conn);
  } catch (const std::exception& e) {
    if (!sqlite::is_corruption(e)) throw;
    rebuild_corrupt_index_db(db, e, std::move(conn));
    throw index_rebuilt_error();
  }
}

}  // namespace qm::store

#include "store/settings.h"

#include <initializer_list>
#include <string_view>

namespace qm::store {
namespace {

void apply(sqlite::Connection& conn, std::initializer_list<std::string_view> pragmas) {
  for (auto p : pragmas) conn.exec(p);
}

}  // namespace

void main_conn_settings(sqlite::Connection& conn) {
  apply(conn,
        {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL", "PRAGMA foreign_keys = ON",
         "PRAGMA temp_store = MEMORY", "PRAGMA busy_timeout = 5000", "PRAGMA cache_size = -64000"});
}

void main_conn_settings_container(sqlite::Connection& conn) {
  // Unlike WAL, a TRUNCATE journal needs no shared-memory file beside the database, but writers
  // then block readers while committing.
  apply(conn,
        {"PRAGMA journal_mode = TRUNCATE", "PRAGMA synchronous = FULL", "PRAGMA foreign_keys = ON",
         "PRAGMA temp_store = MEMORY", "PRAGMA busy_timeout = 2000", "PRAGMA cache_size = -64000"});
}

void index_conn_settings(sqlite::Connection& conn) {
  apply(conn,
        {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA temp_store = MEMORY",
         "PRAGMA busy_timeout = 5000", "PRAGMA cache_size = -64000",
         "PRAGMA journal_size_limit = 33554432"});
}

}  // namespace qm::store

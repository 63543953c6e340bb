#pragma once
// The pragmas every new connection gets before it is used. The main database
// is written with full durability in both run modes; the index database can
// always be rebuilt from the working trees and syncs less.
//
//   pragma        main native  main container  index
//   journal_mode  WAL          TRUNCATE        WAL
//   synchronous   FULL         FULL            NORMAL
//   foreign_keys  ON           ON              (not set: no references)
//   temp_store    MEMORY       MEMORY          MEMORY
//   busy_timeout  5000         2000            5000
//   cache_size    -64000       -64000          -64000
//   journal_size_limit  (not set)  (not set)   32 MiB: the log of a big index
//                                              pass is cut back after its checkpoint
//
// Each routine sets them in this order and stops at the first failure, which it
// throws (SqliteError). The journal mode comes first and needs a readable
// file, so a file that is not a database fails there.
#include "sqlite/connection.h"

namespace qm::store {

void main_conn_settings(sqlite::Connection& conn);
void main_conn_settings_container(sqlite::Connection& conn);
void index_conn_settings(sqlite::Connection& conn);

// The set-up hook of the main pool: native holds Config.native as it was when
// the pool was built.
struct ConnSettings {
  bool native = true;
  void operator()(sqlite::Connection& conn) const {
    native ? main_conn_settings(conn) : main_conn_settings_container(conn);
  }
};

}  // namespace qm::store

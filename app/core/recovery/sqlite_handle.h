#pragma once
// Owners of the system SQLite library's handles, for the app's few direct uses
// of it (the legacy import's copy, the recovery's checks). The app uses the
// system library and never the server's own build.
#include <sqlite3.h>

#include <memory>
#include <string>

namespace qm::desktop {

struct SqliteClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct SqliteFinalize {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteClose>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteFinalize>;

// Opens `name` with `flags`; the handle is kept even when the open failed (it
// carries the error message) and is closed with the owner in every case.
inline int sqliteOpen(const std::string& name, int flags, SqliteDb& out) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  out.reset(db);
  return rc;
}

}  // namespace qm::desktop

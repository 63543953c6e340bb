#include "sqlite/disk_full_notes.h"

#include <sqlite3.h>

#include "runtime/disk_full.h"

namespace qm::sqlite {

namespace {

// Pages the connection has written to its files (the log or the database).
int pages_written(sqlite3* db) {
  int current = 0;
  int highest = 0;
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 0);
  return current;
}

}  // namespace

WriteProof::WriteProof(sqlite3* db) : db_(db) {
  if (runtime::any_disk_full()) pages_before_ = pages_written(db_);
}

void WriteProof::succeeded() const {
  if (pages_before_ < 0 || pages_written(db_) == pages_before_) return;
  if (const char* file = sqlite3_db_filename(db_, "main"); file && *file) {
    runtime::note_write_succeeded(file);
  }
}

}  // namespace qm::sqlite

#include "sqlite/statement_cache.h"

#include <sqlite3.h>

#include "sqlite/sqlite_error.h"

namespace qm::sqlite {

StatementCache::~StatementCache() {
  for (auto& [sql, entry] : idle_) sqlite3_finalize(entry.stmt);
}

sqlite3_stmt* StatementCache::take(std::string_view sql) {
  if (auto it = idle_.find(sql); it != idle_.end()) {
    sqlite3_stmt* stmt = it->second.stmt;
    lru_.erase(it->second.age);
    idle_.erase(it);
    return stmt;
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  // Persistent: the statement is meant to live long, so SQLite takes its memory
  // from the heap rather than the connection's small look-aside slots.
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    throw_sqlite(db_, rc);
  }
  return stmt;
}

void StatementCache::give_back(std::string_view sql, sqlite3_stmt* stmt) noexcept {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (capacity_ == 0 || idle_.find(sql) != idle_.end()) {
    sqlite3_finalize(stmt);
    return;
  }
  try {
    lru_.emplace_front(sql);
    try {
      idle_.emplace(lru_.front(), Entry{stmt, lru_.begin()});
    } catch (...) {
      lru_.pop_front();
      throw;
    }
  } catch (...) {
    // Out of memory: the statement is simply not kept.
    sqlite3_finalize(stmt);
    return;
  }
  while (idle_.size() > capacity_) {
    auto oldest = idle_.find(lru_.back());
    sqlite3_finalize(oldest->second.stmt);
    idle_.erase(oldest);
    lru_.pop_back();
  }
}

}  // namespace qm::sqlite

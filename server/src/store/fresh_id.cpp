/*
 * Hands out row ids from a replaceable source and repeats an insert whose id is taken.
 * insert_with_fresh_id draws through fresh_id on each attempt, so a source swapped by
 * set_id_source takes effect at the next draw.
 */
#include "store/fresh_id.h"

#include <sqlite3.h>

#include <mutex>
#include <utility>

#include "base/id.h"
#include "sqlite/sqlite_error.h"

namespace qm::store {
namespace {

std::mutex source_mu;
IdSource& source_slot() {
  static IdSource source;
  return source;
}

}  // namespace

std::string fresh_id() {
  IdSource source;
  {
    // Only the copy is made under the lock; the source runs after it is released and may itself
    // call set_id_source without deadlock.
    std::lock_guard lock(source_mu);
    source = source_slot();
  }
  return source ? source() : base::new_id();
}

IdSource set_id_source(IdSource source) {
  std::lock_guard lock(source_mu);
  return std::exchange(source_slot(), std::move(source));
}

std::string insert_with_fresh_id(const std::function<void(const std::string&)>& insert) {
  for (int attempt = 1;; ++attempt) {
    std::string id = fresh_id();
    try {
      insert(id);
      return id;
    } catch (const sqlite::SqliteError& e) {
      if (e.code() != SQLITE_CONSTRAINT_PRIMARYKEY || attempt >= kFreshIdAttempts) throw;
    }
  }
}

}  // namespace qm::store

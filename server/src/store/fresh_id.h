#pragma once
// Row ids the server makes for comments, reviews and replies, and the retry
// that keeps a clash of two such ids from failing a request.
//
// base::new_id has 24 random bits per millisecond, so a batch of thousands of
// rows written in a few milliseconds meets a taken id now and then. An insert
// that fails on its primary key is a statement-level abort in SQLite: the
// surrounding transaction and the rows it wrote stay, so drawing a new id and
// running that one insert again is safe inside any transaction.
//
// The id source is one process-wide function (base::new_id unless a test
// replaced it), read under a lock; it may be called from any thread.
#include <functional>
#include <string>

namespace qm::store {

using IdSource = std::function<std::string()>;

// A fresh id from the current source.
std::string fresh_id();

// Replaces the source (null restores base::new_id); gives the previous one.
IdSource set_id_source(IdSource source);

// Attempts of one insert under fresh ids before its primary-key failure is
// thrown to the caller.
inline constexpr int kFreshIdAttempts = 5;

// Calls `insert(id)` with a fresh id, again with another one while it throws
// a SqliteError whose extended code is SQLITE_CONSTRAINT_PRIMARYKEY (at most
// kFreshIdAttempts calls); gives the id that was stored. Any other failure is
// thrown at once.
std::string insert_with_fresh_id(const std::function<void(const std::string&)>& insert);

}  // namespace qm::store

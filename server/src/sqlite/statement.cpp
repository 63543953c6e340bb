/*
 * Wraps one prepared statement from compilation to disposal, turning SQLite's result codes into
 * exceptions. Values are bound first, then step() or run() executes, and the readers look at the
 * row step() stopped on. The readers pass through check_column() and compare the stored type
 * before fetching, because SQLite would otherwise convert silently. Disposal goes through
 * release(), which either finalises the handle or returns it to its cache.
 */
#include "sqlite/statement.h"

#include <sqlite3.h>

#include <string>
#include <utility>

#include "sqlite/disk_full_notes.h"
#include "sqlite/statement_cache.h"

namespace qm::sqlite {

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw_sqlite(db, rc);
  }
}

Statement::Statement(StatementCache& cache, sqlite3* db, std::string_view sql)
    : db_(db), stmt_(cache.take(sql)), home_(&cache), key_(sql) {}

// Emptying stmt_ first makes a second call, or a call on a moved-from object, do nothing, so a
// handle is never given back twice.
void Statement::release() noexcept {
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  if (!stmt) return;
  if (home_) {
    home_->give_back(key_, stmt);
  } else {
    sqlite3_finalize(stmt);
  }
}

Statement::~Statement() { release(); }

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      home_(other.home_),
      key_(std::move(other.key_)) {}

// The statement held so far is released before home_ and key_ are overwritten, since it must
// return to its own cache under its own text.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    home_ = other.home_;
    key_ = std::move(other.key_);
  }
  return *this;
}

void Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) throw_sqlite(db_, rc);
}

Statement& Statement::bind(int index, std::int64_t value) {
  check_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  check_bind(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's buffer may go away
// before step().
Statement& Statement::bind(int index, std::string_view value) {
  check_bind(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
  check_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

// Success is reported to the proof only at SQLITE_DONE; a returned row means the statement is
// still running. Stepping again after false would start it over.
bool Statement::step() {
  const WriteProof proof(db_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    proof.succeeded();
    return false;
  }
  throw_sqlite(db_, rc);
}

// The count is the connection's, left by its latest INSERT, UPDATE or DELETE, so it is read before
// anything else runs.
std::int64_t Statement::run() {
  while (step()) {
  }
  return sqlite3_changes64(db_);
}

// sqlite3_reset alone would keep the old bindings, and a parameter not bound again would reuse its
// last value.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_index(std::string_view name) const {
  int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(stmt_, i);
    if (c && name == c) return i;
  }
  throw ColumnError("no column named " + std::string(name));
}

// sqlite3_data_count is 0 when no row is current, so reading before the first step() or after the
// last row throws too. With three columns, 0 to 2 pass; binding counts from 1 instead.
void Statement::check_column(int col) const {
  if (col < 0 || col >= sqlite3_data_count(stmt_)) {
    throw ColumnError("no column at index " + std::to_string(col));
  }
}

namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "blob";
    default:
      return "null";
  }
}

}  // namespace

void Statement::wrong_type(int col, const char* wanted) const {
  const char* name = sqlite3_column_name(stmt_, col);
  throw ColumnError("column " + std::string(name ? name : "?") + " holds " +
                    type_name(sqlite3_column_type(stmt_, col)) + ", not " + wanted);
}

bool Statement::is_null(int col) const {
  check_column(col);
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

// Without the type check SQLite would turn the text "12abc" into 12.
std::int64_t Statement::int64(int col) const {
  check_column(col);
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) wrong_type(col, "integer");
  return sqlite3_column_int64(stmt_, col);
}

double Statement::real(int col) const {
  check_column(col);
  int t = sqlite3_column_type(stmt_, col);
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) wrong_type(col, "real");
  return sqlite3_column_double(stmt_, col);
}

std::string Statement::text(int col) const {
  check_column(col);
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) wrong_type(col, "text");
  // The text is fetched before its length, so the byte count describes the UTF-8 form; passing
  // that length keeps embedded NUL bytes.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

// Only NULL gives an empty optional; any other wrong type still throws.
std::optional<std::int64_t> Statement::opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}

std::optional<double> Statement::opt_real(int col) const {
  if (is_null(col)) return std::nullopt;
  return real(col);
}

std::optional<std::string> Statement::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

}  // namespace qm::sqlite

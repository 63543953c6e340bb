#include "sqlite/connection.h"

#include <sqlite3.h>

#include <utility>

#include "sqlite/disk_full_notes.h"
#include "sqlite/sqlite_error.h"
#include "sqlite/statement_cache.h"

namespace qm::sqlite {

namespace {

// Before SQLite's first use in the process. Its memory statistics count every
// allocation under one process-wide lock, which the jobs of all pooled
// connections would take turns on; nothing here reads them. Once SQLite is in
// use (a caller outside this type started it first) the setting is refused
// and the statistics stay on, which costs only speed.
void configure_process_once() {
  static const bool configured = [] {
    return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  }();
  (void)configured;
}

}  // namespace

Connection::Connection(sqlite3* db) : db_(db), statements_(std::make_unique<StatementCache>(db)) {}

Connection Connection::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  // SQLite opens its files close-on-exec itself, so no child process (git, ssh)
  // ever inherits a database descriptor.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
              SQLITE_OPEN_EXRESCODE;
  configure_process_once();
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int system_errno = db ? sqlite3_system_errno(db) : 0;
    sqlite3_close_v2(db);
    throw SqliteError(rc, message, system_errno);
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

void Connection::close() noexcept {
  // The kept statements first; close_v2 would otherwise leave the handle open
  // as a zombie until they were finalised.
  statements_.reset();
  if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

Connection::~Connection() { close(); }

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), statements_(std::move(other.statements_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    statements_ = std::move(other.statements_);
  }
  return *this;
}

Statement Connection::prepare(std::string_view sql) { return Statement(*statements_, db_, sql); }

std::size_t Connection::kept_statements() const {
  return statements_ ? statements_->idle_count() : 0;
}

void Connection::exec(std::string_view sql) {
  std::string text(sql);
  // The connection's own message is the one sqlite3_exec would copy out;
  // throw_sqlite also notes a full disk met here (a failed COMMIT is where it
  // shows most often).
  const WriteProof proof(db_);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw_sqlite(db_, rc);
  proof.succeeded();
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

}  // namespace qm::sqlite

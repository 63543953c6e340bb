#pragma once
// Connection: one open SQLite database handle. Opened read-write (created when
// missing), with URI file names and SQLite's multi-thread mode: there is no
// mutex inside, so a connection is used by one thread at a time. Result codes
// are extended, so a failure carries e.g. SQLITE_BUSY_SNAPSHOT.
//
// Statements made by prepare() are kept for reuse (sqlite/statement_cache.h);
// a Statement must be dropped before its connection.
//
// Connections are made by the pools (sqlite/pool.h) and by the start-up code, never
// by request handlers directly.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sqlite/statement.h"

struct sqlite3;

namespace qm::sqlite {

class StatementCache;

class Connection {
 public:
  // Throws SqliteError when the file cannot be opened.
  static Connection open(const std::filesystem::path& path);

  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Executes a batch of statements, ignoring any rows.
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql);

  // Prepares `sql`, binds `args` to ?1, ?2, ... and runs it to the end; gives
  // the number of rows changed.
  template <class... A>
  std::int64_t execute(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    st.bind_all(args...);
    return st.run();
  }
  // The first column of the first row as an integer, none when there is no row.
  template <class... A>
  std::optional<std::int64_t> query_int64(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    st.bind_all(args...);
    if (!st.step()) return std::nullopt;
    return st.int64(0);
  }
  // The first column of the first row as text, none when there is no row.
  template <class... A>
  std::optional<std::string> query_text(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    st.bind_all(args...);
    if (!st.step()) return std::nullopt;
    return st.text(0);
  }

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  bool in_transaction() const;
  sqlite3* handle() const { return db_; }
  // The statements kept idle for reuse.
  std::size_t kept_statements() const;

 private:
  explicit Connection(sqlite3* db);
  void close() noexcept;

  sqlite3* db_ = nullptr;
  // Behind a pointer so that statements out of it stay valid when the connection moves.
  std::unique_ptr<StatementCache> statements_;
};

}  // namespace qm::sqlite

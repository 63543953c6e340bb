#pragma once
// Statement: one prepared SQLite statement with positional binding and typed
// reading of the current row. A statement belongs to the connection that
// prepared it and must not outlive it; like the connection it is used by one
// thread at a time.
//
// A statement made by Connection::prepare comes from the connection's
// StatementCache and goes back to it, reset, when dropped.
//
// Reading is strict: a column that is missing, or that holds a value of another
// SQL type than asked for (NULL where text or a number is required, a number
// where text is required), throws ColumnError, so a row that does not fit its
// record fails the whole statement instead of producing a half-filled record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "sqlite/sqlite_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qm::sqlite {

class StatementCache;

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);  // throws SqliteError
  // Taken from `cache` and given back to it when dropped; throws SqliteError.
  Statement(StatementCache& cache, sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binding; `index` counts from 1 as in "?1". Integers of any width bind as
  // 64-bit (an unsigned value above INT64_MAX would wrap: none is stored), bool
  // as 0 or 1.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
           !std::is_same_v<T, std::int64_t>) Statement& bind(int index, T value) {
    return bind(index, static_cast<std::int64_t>(value));
  }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, std::nullopt_t);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, std::nullopt);
  }
  // Binds every argument in order to ?1, ?2, ...
  template <class... A>
  Statement& bind_all(const A&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // Advances to the next row: true when a row is ready, false when done.
  bool step();
  // Steps to the end, for statements that return no rows; gives the changed rows.
  std::int64_t run();
  void reset();

  // The current row.
  // The position of a column by name; ColumnError when there is none.
  int column_index(std::string_view name) const;
  bool is_null(int col) const;
  std::int64_t int64(int col) const;
  // A REAL, or an INTEGER widened.
  double real(int col) const;
  std::string text(int col) const;
  bool boolean(int col) const { return int64(col) != 0; }
  std::optional<std::int64_t> opt_int64(int col) const;
  std::optional<double> opt_real(int col) const;
  std::optional<std::string> opt_text(int col) const;

  bool is_null(std::string_view name) const { return is_null(column_index(name)); }
  std::int64_t int64(std::string_view name) const { return int64(column_index(name)); }
  double real(std::string_view name) const { return real(column_index(name)); }
  std::string text(std::string_view name) const { return text(column_index(name)); }
  bool boolean(std::string_view name) const { return boolean(column_index(name)); }
  std::optional<std::int64_t> opt_int64(std::string_view name) const {
    return opt_int64(column_index(name));
  }
  std::optional<double> opt_real(std::string_view name) const {
    return opt_real(column_index(name));
  }
  std::optional<std::string> opt_text(std::string_view name) const {
    return opt_text(column_index(name));
  }
  sqlite3_stmt* handle() const { return stmt_; }

 private:
  void check_bind(int rc);
  void check_column(int col) const;
  [[noreturn]] void wrong_type(int col, const char* wanted) const;

  void release() noexcept;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  StatementCache* home_ = nullptr;  // none: finalised when dropped
  std::string key_;                 // the text it is kept under in `home_`
};

}  // namespace qm::sqlite

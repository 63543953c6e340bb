#pragma once
// StatementCache: the prepared statements of one connection, kept for reuse
// after their Statement is dropped, so a route that runs the same few queries
// on every request compiles each of them once per connection rather than once
// per request.
//
// Owned by its Connection and used, like it, by one thread at a time. A
// statement is handed out to one Statement at a time; asking for a text whose
// statement is out (a query nested in a loop over itself) prepares a second
// one. A statement comes back reset with its bindings cleared, so it holds no
// read transaction open. At most `capacity` idle statements are kept; the
// least recently used is finalised first. A schema change needs nothing here:
// SQLite prepares a kept statement again when the schema it was built on has
// changed.
#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace qm::sqlite {

class StatementCache {
 public:
  explicit StatementCache(sqlite3* db, std::size_t capacity = 64) : db_(db), capacity_(capacity) {}
  // Finalises every idle statement; none may be out.
  ~StatementCache();
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // A kept statement for `sql`, or a newly prepared one; throws SqliteError.
  sqlite3_stmt* take(std::string_view sql);
  // Resets `stmt` and keeps it under `sql`, or finalises it when one is kept already.
  void give_back(std::string_view sql, sqlite3_stmt* stmt) noexcept;

  std::size_t idle_count() const { return idle_.size(); }

 private:
  struct Entry {
    sqlite3_stmt* stmt;
    std::list<std::string>::iterator age;  // position in `lru_`, newest first
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  sqlite3* db_;
  std::size_t capacity_;
  std::list<std::string> lru_;
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> idle_;
};

}  // namespace qm::sqlite

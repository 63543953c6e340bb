#pragma once
// The index database: file list, file metadata and full-text search over the
// working trees. Everything in it can be rebuilt from the working trees, so it
// is disposable: created when missing, its full-text table rebuilt when the
// configured tokenizer changes, and the whole file deleted and created again
// when SQLite reports it corrupt.
//
// IndexDb is the handle AppState carries; copies share one pool slot, one
// rebuild gate and one rebuild counter. Take connections only through
// index_conn(), which waits while a rebuild is replacing the file.
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "runtime/watched_counter.h"

namespace qm::runtime {
class JobQueue;
}
#include "sqlite/pool.h"
#include "store/database_files.h"

namespace qm::store {

inline constexpr std::string_view TRIGRAM_TOKENIZER = "trigram";
inline constexpr std::string_view WORD_TOKENIZER = "unicode61 remove_diacritics 0 tokenchars '_$'";
inline std::string_view tokenizer_text(bool word_tokenizer) {
  return word_tokenizer ? WORD_TOKENIZER : TRIGRAM_TOKENIZER;
}

class IndexDb {
 public:
  // `drain_timeout` bounds how long a rebuild waits for connections of the old
  // pool to be given back before it gives up.
  IndexDb(std::filesystem::path path, std::shared_ptr<sqlite::Pool> pool, bool word_tokenizer,
          sqlite::PoolOptions pool_options = {},
          std::chrono::milliseconds drain_timeout = std::chrono::seconds(20));

  const std::filesystem::path& path() const;
  bool word_tokenizer() const;
  // Raised by one after every successful rebuild; indexers watch it.
  runtime::WatchedCounter& rebuilds() const;
  // One slot per pooled connection, as MainDb::jobs.
  const std::shared_ptr<runtime::JobQueue>& jobs() const;

  struct Shared;
  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

// Creates the folder, builds the index pool, applies the schema to a new file
// ("applied index schema migration v1"), and makes sure the full-text table
// exists with the wanted tokenizer; a different or unrecorded tokenizer drops
// the table and marks every file for indexing again, in one transaction.
std::shared_ptr<sqlite::Pool> open_index_db(const std::filesystem::path& path, bool word_tokenizer,
                                    sqlite::PoolOptions options = {});


// Thrown by index_conn after a rebuild could not create the file again; its
// cause is that failure. The next rebuild_corrupt_index_db tries again.
class IndexUnavailable : public std::runtime_error {
 public:
  IndexUnavailable() : std::runtime_error("the index database could not be recreated") {}
};

// A connection of the current index pool; waits while a rebuild runs. Throws
// the pool's errors, or IndexUnavailable while no pool exists.
sqlite::PooledConnection index_conn(const IndexDb& db);

// Called after a statement on the index database failed with `error`. Does
// nothing unless the error is SQLite corruption or an earlier rebuild left no
// pool; otherwise deletes and recreates the file and swaps the pool, logging
// the outcome.
//
// A caller that still holds an index connection hands it in as
// `callers_connection`; it is given back before anything waits (no Statement
// or Transaction on it may outlive the call). The file is deleted only after
// every connection of the old pool is closed: SQLite removes "-wal" and "-shm"
// by name when the last connection of a deleted database closes, and by then
// those names would belong to the new database. A connection held elsewhere
// past the drain time-out makes this attempt give up and keep the old pool on
// the untouched file. When the file was deleted but cannot be created again, no
// pool is kept (it would open connections on whatever lies at the path) and
// index_conn throws IndexUnavailable until a later call succeeds.
void rebuild_corrupt_index_db(const IndexDb& db, const std::exception& error,
                              std::optional<sqlite::PooledConnection> callers_connection = std::nullopt);

}  // namespace qm::store

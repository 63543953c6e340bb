#include "store/index_db.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "base/error_chain.h"
#include "runtime/log.h"
#include "runtime/job_queue.h"
#include "sqlite/sqlite_error.h"
#include "sqlite/transaction.h"
#include "store/index_reads.h"
#include "store/lock.h"
#include "store/schema.h"
#include "store/settings.h"

namespace qm::store {

// IndexDb

struct IndexDb::Shared {
  std::filesystem::path path;
  bool word_tokenizer = false;
  sqlite::PoolOptions pool_options;
  std::chrono::milliseconds drain_timeout;
  runtime::WatchedCounter rebuilds;
  std::shared_ptr<runtime::JobQueue> jobs;

  // The gate: while `rebuilding` is set no connection is handed out, so the old
  // pool can drain and the file be replaced.
  std::mutex mu;
  std::condition_variable cv;
  bool rebuilding = false;
  bool damaged = false;               // corruption met, no rebuild finished since
  std::shared_ptr<sqlite::Pool> pool;         // none after a rebuild that could not reopen the file
  std::exception_ptr reopen_failure;  // why `pool` is missing
};

IndexDb::IndexDb(std::filesystem::path path, std::shared_ptr<sqlite::Pool> pool, bool word_tokenizer,
                 sqlite::PoolOptions pool_options, std::chrono::milliseconds drain_timeout)
    : shared_(std::make_shared<Shared>()) {
  shared_->path = std::move(path);
  shared_->word_tokenizer = word_tokenizer;
  shared_->pool_options = pool_options;
  shared_->drain_timeout = drain_timeout;
  shared_->pool = std::move(pool);
  shared_->jobs = std::make_shared<runtime::JobQueue>(pool_options.max_size);
}

const std::filesystem::path& IndexDb::path() const { return shared_->path; }
bool IndexDb::word_tokenizer() const { return shared_->word_tokenizer; }
runtime::WatchedCounter& IndexDb::rebuilds() const { return shared_->rebuilds; }
const std::shared_ptr<runtime::JobQueue>& IndexDb::jobs() const { return shared_->jobs; }

namespace {

constexpr const char* kSchemaTarget = "veld_mark::store::schema";

void ensure_tokenizer(sqlite::Connection& conn, std::string_view wanted) {
  auto stored = conn.query_text("SELECT value FROM meta WHERE key = 'fts_tokenizer'");
  bool exists = conn.query_int64(
                        "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND "
                        "name='repo_file_fts'")
                    .value_or(0) > 0;
  if (exists && stored && *stored == wanted) return;

  // One transaction: a crash in between must not leave files marked indexed
  // while the table that made them searchable is gone.
  sqlite::Transaction tx(conn);
  if (exists) {
    logging::info(kSchemaTarget, "search tokenizer changed -> rebuilding index");
    conn.exec("DROP TABLE IF EXISTS repo_file_fts;");
    conn.exec("UPDATE repo_file SET indexed = 0");
    conn.exec(
        "UPDATE repo_index_state SET files_indexed = 0, bytes_indexed = 0, first_scan_done = 0");
  }
  conn.exec(
      "CREATE VIRTUAL TABLE repo_file_fts USING fts5(\n"
      "  path, body,\n"
      "  content='', contentless_delete=1,\n"
      "  tokenize=\"" +
      std::string(wanted) + "\"\n);");
  conn.execute(
      "INSERT INTO meta(key, value) VALUES('fts_tokenizer', ?1)\n"
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      wanted);
  tx.commit();
}

// The full-text table writes the terms it has gathered out as a new segment
// whenever they pass this size, and later merges copy those segments again.
// Measured on a 4,800-file tree: twice the table's default of 1 MiB indexes it
// about a seventh faster for a file 2% larger; much larger sizes leave bigger
// merged-away segments behind as free pages (16 MiB: a quarter more file).
// Kept in the table's own configuration, so every connection writes alike.
constexpr std::int64_t kPendingTermsLimit = 2ll << 20;

void ensure_pending_terms_limit(sqlite::Connection& conn) {
  const auto stored =
      conn.query_int64("SELECT v FROM repo_file_fts_config WHERE k = 'hashsize'");
  if (stored == kPendingTermsLimit) return;
  conn.execute("INSERT INTO repo_file_fts(repo_file_fts, rank) VALUES('hashsize', ?1)",
               kPendingTermsLimit);
}

}  // namespace

std::shared_ptr<sqlite::Pool> open_index_db(const std::filesystem::path& path, bool word_tokenizer,
                                    sqlite::PoolOptions options) {
  create_parent_folder(path);
  auto pool = std::make_shared<sqlite::Pool>(path, index_conn_settings, options);
  {
    auto conn = pool->get();
    if (conn->query_int64("PRAGMA user_version").value_or(0) <= 0) {
      try {
        schema::apply_migration(*conn, schema::INDEX_SCHEMA, 1);
      } catch (const std::exception& e) {
        throw std::runtime_error(std::string("schema migration v1 failed: ") + e.what());
      }
      logging::info(kSchemaTarget, "applied index schema migration v1");
    }
    ensure_tokenizer(*conn, tokenizer_text(word_tokenizer));
    ensure_pending_terms_limit(*conn);
  }
  return pool;
}

sqlite::PooledConnection index_conn(const IndexDb& db) {
  auto& s = *db.shared();
  for (;;) {
    std::shared_ptr<sqlite::Pool> pool;
    std::exception_ptr reopen_failure;
    {
      std::unique_lock lk(s.mu);
      s.cv.wait(lk, [&] { return !s.rebuilding; });
      pool = s.pool;
      reopen_failure = s.reopen_failure;
    }
    if (!pool) {
      try {
        std::rethrow_exception(reopen_failure);
      } catch (...) {
        std::throw_with_nested(IndexUnavailable());
      }
    }
    try {
      return pool->get();
    } catch (const sqlite::PoolClosed&) {
      // A rebuild closed this pool after we picked it: wait for the new one.
    }
  }
}

void rebuild_corrupt_index_db(const IndexDb& db, const std::exception& error,
                              std::optional<sqlite::PooledConnection> callers_connection) {
  auto& s = *db.shared();
  {
    std::lock_guard lk(s.mu);
    const bool corrupt = sqlite::is_corruption(error);
    if (!corrupt && !s.reopen_failure) return;
    if (corrupt) s.damaged = true;
  }
  // The drain below waits for every connection of the old pool, this one too.
  callers_connection.reset();

  const std::string path_text = s.path.string();
  const std::string error_text = base::join_error_chain(error);

  std::shared_ptr<sqlite::Pool> old;
  {
    std::unique_lock lk(s.mu);
    s.cv.wait(lk, [&] { return !s.rebuilding; });  // two rebuilds never run at once
    s.rebuilding = true;
    old = s.pool;
  }
  auto finish = [&](std::shared_ptr<sqlite::Pool> next, std::exception_ptr reopen_failure, bool fresh) {
    {
      std::lock_guard lk(s.mu);
      if (fresh) s.damaged = false;
      s.pool = std::move(next);
      s.reopen_failure = std::move(reopen_failure);
      s.rebuilding = false;
    }
    s.cv.notify_all();
  };

  logging::warn("veld_mark::db", "rebuilding corrupt index database",
                {{"path", path_text}, {"error", error_text}});

  if (old) {
    old->close();
    const auto patience = std::min(s.drain_timeout, std::chrono::milliseconds(1000));
    bool drained = old->wait_all_closed(patience);
    if (!drained) {
      logging::warn("veld_mark::db", "waiting for index connections to be given back",
                    {{"path", path_text}});
      drained = old->wait_all_closed(s.drain_timeout - patience);
    }
    if (!drained) {
      logging::error(
          "veld_mark::db", "failed to rebuild index database",
          {{"path", path_text},
           {"error", "connections of the old index database were not given back within " +
                         std::to_string(s.drain_timeout.count()) + " ms"}});
      // The file was left alone, so the old pool still opens what it was made for.
      old->reopen();
      finish(old, nullptr, false);
      return;
    }
  }

  remove_database_files(s.path);
  std::shared_ptr<sqlite::Pool> fresh;
  try {
    fresh = open_index_db(s.path, s.word_tokenizer, s.pool_options);
  } catch (const std::exception& e) {
    logging::error("veld_mark::db", "failed to rebuild index database",
                   {{"path", path_text}, {"error", base::join_error_chain(e)}});
    finish(nullptr, std::current_exception(), false);
    return;
  }
  finish(std::move(fresh), nullptr, true);
  old.reset();
  s.rebuilds.raise();
}

bool index_damaged(const IndexDb& db) {
  std::lock_guard lk(db.shared()->mu);
  return db.shared()->damaged;
}

ApiError index_rebuilt_error() {
  return ApiError::busy("the code index was damaged and is being rebuilt");
}

}  // namespace qm::store

/*
 * Reports on a repository's code index and restarts its scan. Each handler is a coroutine that
 * first resolves the slug, then moves database work into a job on another thread, and builds the
 * JSON from the copied result. The jobs are plain functions that take the index database and touch
 * no HTTP types. A refresh writes nothing to the index itself unless it is a full one; it marks
 * the pending changes and wakes the indexer, and the reply does not wait for the scan.
 */
#include "api/tree/index_status.h"

#include <boost/beast/http/verb.hpp>
#include <utility>

#include "api/blocking.h"
#include "api/db_jobs.h"
#include "api/repo_lookup.h"
#include "api/tree/tree.h"
#include "cache/stats_json.h"
#include "fswatch/pending_changes.h"
#include "http/json_fields.h"
#include "http/responses.h"
#include "index/file_rows.h"
#include "sqlite/transaction.h"
#include "store/index_reads.h"

namespace qm::api::tree {
namespace {

// Plain values copied out by the job, so the reply can be written afterwards without going back to
// the caches or the database.
struct RepoStats {
  std::string slug;
  index::IndexState index;
  cache::CacheStats diff_cache, commit_cache, blob_cache, tree_cache;
  bool branches_cached = false;
  std::int64_t generation = 0;
};

// The index row is read first and the live counters after it, so the figures are not one
// consistent snapshot: a pass that ends in between can show in one and not in the other.
RepoStats stats_job(const store::IndexDb& index_db, const state::RepoState& repo,
                    const git::RefsSnapshot& refs) {
  RepoStats out;
  out.index = store::read_index(
      index_db, [&](sqlite::Connection& conn) { return index::read_index_state(conn, repo.id); });
  // One cache lock at a time, each only while its counters are copied.
  out.diff_cache = repo.diff_cache.stats();
  out.commit_cache = repo.commit_cache.stats();
  out.blob_cache = repo.blob_cache.stats();
  out.tree_cache = repo.tree_cache.stats();
  // The memo is asked with the caller's refs and the current default branch; a null answer for
  // that pair reports false. Nothing is computed here to fill it.
  out.branches_cached = repo.branch_memo.lookup(refs, repo.default_branch()) != nullptr;
  out.generation = static_cast<std::int64_t>(repo.generation.load());
  out.slug = repo.slug;
  return out;
}

}  // namespace

index::IndexState index_status_job(const store::IndexDb& index_db, std::int64_t repo_id) {
  return store::read_index(
      index_db, [&](sqlite::Connection& conn) { return index::read_index_state(conn, repo_id); });
}

void reset_index_job(const store::IndexDb& index_db, std::int64_t repo_id) {
  // The lambda runs on one index connection, and the transaction spans both statements. An
  // exception from either one leaves before the commit, so file rows and counters cannot part
  // ways.
  store::read_index(index_db, [&](sqlite::Connection& conn) {
    // The first statement writes, so a deferred begin takes the write lock at once.
    sqlite::Transaction tx(conn, sqlite::Transaction::Kind::Deferred);
    index::delete_repo_files(conn, repo_id);
    // The generation is raised relative to the stored value, so it moves on instead of starting
    // over: a row at generation 7 with 1200 files becomes generation 8 with 0 files. The last
    // scan's columns are not named here and so keep their values.
    conn.execute(
        "UPDATE repo_index_state SET generation = generation + 1, files_total = 0,\n"
        "  files_indexed = 0, bytes_indexed = 0, partial = 0, first_scan_done = 0\n"
        "WHERE repo_id = ?1",
        repo_id);
    tx.commit();
  });
}

boost::asio::awaitable<http::HttpResponse> index_status(std::shared_ptr<state::AppState> state,
                                                  std::string slug) {
  const std::shared_ptr<state::RepoState> repo = co_await resolve_repo(*state, std::move(slug));
  // The job takes only the id and its own copy of the database handle, so it does not depend on
  // the repository object.
  auto job = [index_db = state->index_db, id = repo->id] { return index_status_job(index_db, id); };
  const index::IndexState s = co_await run_db_blocking(state->index_db.jobs(), std::move(job));
  co_return http::json_record_response([&s](std::string& out) { write_index_state(out, s); });
}

boost::asio::awaitable<http::HttpResponse> stats(std::shared_ptr<state::AppState> state, std::string slug) {
  const std::shared_ptr<state::RepoState> repo = co_await resolve_repo(*state, std::move(slug));
  // The refs as the poller last sampled them when the request arrived.
  auto job = [index_db = state->index_db, repo, refs = repo->refs_snapshot()] {
    return stats_job(index_db, *repo, *refs);
  };
  const RepoStats s = co_await run_blocking(std::move(job));
  co_return http::json_object_response([&s](json_fields::JsonObject& obj) {
    json_fields::write_str_field(obj, "slug", s.slug);
    write_index_entry(obj, s.index);
    cache::write_stats(obj, "diff_cache", s.diff_cache);
    cache::write_stats(obj, "commit_cache", s.commit_cache);
    cache::write_stats(obj, "blob_cache", s.blob_cache);
    cache::write_stats(obj, "tree_cache", s.tree_cache);
    json_fields::write_bool_field(obj, "branches_cached", s.branches_cached);
    json_fields::write_i64_field(obj, "generation", s.generation);
  });
}

boost::asio::awaitable<http::HttpResponse> refresh_index(std::shared_ptr<state::AppState> state,
                                                   std::string slug, RefreshQuery query) {
  const std::shared_ptr<state::RepoState> repo = co_await resolve_repo(*state, std::move(slug));
  // The reset is awaited before the rescan is requested, so the indexer is not woken here while
  // the old rows are still being deleted.
  if (query.full) {
    auto job = [index_db = state->index_db, id = repo->id] { reset_index_job(index_db, id); };
    co_await run_blocking(std::move(job));
  }
  // Marking comes before the kick: an indexer woken first could look at the pending changes, find
  // no rescan asked for and go back to waiting.
  fswatch::request_full_rescan(*repo->pending);
  repo->index_kick->notify();
  const bool full = query.full;
  co_return http::json_object_response([full](json_fields::JsonObject& obj) {
    json_fields::write_bool_field(obj, "full", full);
    json_fields::write_bool_field(obj, "ok", true);
  });
}

void index_status_routes(http::Router& router, std::shared_ptr<state::AppState> state) {
  using boost::beast::http::verb;
  router.api(verb::get, "/r/{slug}/index",
             [state](http::RequestContext& ctx) { return index_status(state, ctx.param("slug")); });
  router.api(verb::get, "/r/{slug}/stats",
             [state](http::RequestContext& ctx) { return stats(state, ctx.param("slug")); });
  router.api(verb::post, "/r/{slug}/index/refresh", [state](http::RequestContext& ctx) {
    return refresh_index(state, ctx.param("slug"), ctx.query<RefreshQuery>());
  });
}

}  // namespace qm::api::tree
